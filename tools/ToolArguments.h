// Reading morv-manifest's command line, for its commands (morv_manifest.cpp,
// KeysCommands.h): options and their values, numbers, files, keys given as a
// file or as the key line, and a secret key's password. A mistake in the
// command line throws UsageError, which the tool reports with a pointer to
// --help; anything else that cannot be read throws std::runtime_error.
#pragma once

#include "KeysDocument.h"
#include "Minisign.h"
#include "Publishing.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the arguments of a command in order: each "--option value" pair goes
// to `take` (which throws UsageError for an option it does not know), each
// of `flags` alone goes to `take` with an empty value, and the first other
// argument lands in `*positional` when the command has one.
void readOptions(const std::vector<std::string>& args, std::string* positional,
                 const std::function<void(const std::string& option, const std::string& value)>& take,
                 const std::vector<std::string>& flags = {});

// NAME=VALUE split at its first "=".
std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& option);
// A whole number of up to 18 digits.
std::uint64_t wholeNumber(const std::string& text, const std::string& option);
// A number of days, 1 to 36500.
std::time_t daysOf(const std::string& text, const std::string& option);

// The bytes of the file at `path`; `what` names it in the failure.
std::string readFile(const std::string& path, const std::string& what);
// The manifest as the launcher reads it (Manifest.h).
nlohmann::json readManifest(const std::string& text, const std::string& file);
bool exists(const std::string& path);
// `url` ending in "/".
std::string withSlash(std::string url);

// A public key file's text, or the key itself (a key line holds no "/" at
// its start and names no file here).
std::string publicKeyText(const std::string& fileOrKey);
// The key line of a public key given as a .pub file or as the line itself.
std::string keyLine(const std::string& fileOrKey, const std::string& option);

// Root keys as --root-key (repeated) and --root-threshold give them.
struct RootOptions {
  std::vector<std::string> keys;
  unsigned threshold = 1;

  // False when `option` is neither.
  bool take(const std::string& option, const std::string& value);
  RootSet roots() const;
};

// Prints each finding ("PROBLEM ..." or "ok      ..."), counting the problems.
void printFindings(const std::vector<Finding>& findings, int& problems);

// The password of an encrypted secret key: from the terminal without echo,
// or the first line of standard input when that is no terminal.
std::string askPassword();
