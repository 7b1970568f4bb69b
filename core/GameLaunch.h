// What the game is started with, read from the manifest.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The blank-separated VM options for the client named `clientName`: the
// "args" of the last "jvmArgs" entry whose "name" equals it; when that is
// empty (no entry, or empty "args"), the "args" of the entry named
// "Default"; else the empty text. Every entry's "name" and "args" are read
// (type_error when one is missing or not a string).
std::string jvmArgsFor(const nlohmann::json& manifest, const std::string& clientName);

// The argument handed to the client: "hash=" followed by "meta" ->
// "launch-hash" (either form of "meta"), untrimmed. type_error when neither
// form holds a string.
std::string hashArgument(const nlohmann::json& manifest);
