// morv-manifest's keys commands: a keys document made, signed by a root
// holder, published into a site and checked (SiteKeys.h).
#pragma once

#include <string>
#include <vector>

// "keys make|sign|publish|check ARGS...": the command's exit status (0, or
// 1 when check finds problems). Throws UsageError (ToolArguments.h) for a
// mistake in the command line, std::runtime_error for anything else that
// stops it.
int keysCommand(const std::vector<std::string>& args);
