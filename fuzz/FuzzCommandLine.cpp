// Arbitrary bytes as the launcher's arguments (NUL-separated, as the kernel
// hands them over). Besides staying sound, the options must come from the
// arguments: a client name is one of them, and a flag is set only by its
// own argument.
#include "CommandLine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t index = 0; index <= size; ++index) {
    if (index == size || text[index] == '\0') {
      if (index < size || start < size) arguments.emplace_back(text + start, index - start);
      start = index + 1;
    }
  }

  const ClientRequest options = parseCommandLine(arguments);
  const auto given = [&](const char* argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
  };
  if (!options.targetClient.empty() &&
      std::find(arguments.begin(), arguments.end(), options.targetClient) == arguments.end())
    std::abort();
  if (!options.automaticClientChoice && !given("-c") && !given("-C")) std::abort();
  if (options.lowMemClient != given("-lowmem")) std::abort();
  if (options.testClient != given("-test")) std::abort();
  return 0;
}
