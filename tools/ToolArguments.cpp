/*
 * Turns the words of a command line into checked values: readOptions walks them and hands each
 * option to a callback, and the callback calls helpers such as splitPair, daysOf and
 * RootOptions::take for the value. The helpers take the option's name along with the text, so that
 * their UsageError can quote both. Root keys are gathered as key lines while options are read, and
 * roots() judges them together with the threshold afterwards. The remaining functions read files,
 * print findings and ask for a password.
 */
#include "ToolArguments.h"

#include "Manifest.h"
#include "Text.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

void readOptions(const std::vector<std::string>& args, std::string* positional,
                 const std::function<void(const std::string& option, const std::string& value)>& take,
                 const std::vector<std::string>& flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Once the positional is filled, a second plain word falls through to `take` as if it were an
    // option.
    if (positional && option.rfind("--", 0) != 0 && positional->empty()) {
      *positional = option;
      continue;
    }
    if (std::find(flags.begin(), flags.end(), option) != flags.end()) {
      take(option, "");
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    // The next word is taken as it stands, even one that starts with "--".
    take(option, args[++i]);
  }
}

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& option) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + " expects NAME=VALUE, got '" + text + "'");
  // "Default=-Da=b" gives "Default" and "-Da=b"; an empty name or value passes.
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::uint64_t wholeNumber(const std::string& text, const std::string& option) {
  // 18 digits stay below 2^63, so the value also fits a signed 64-bit type.
  const auto number = parseDecimal(text, 18);
  if (!number) throw UsageError(option + " expects a whole number, got '" + text + "'");
  return *number;
}

std::time_t daysOf(const std::string& text, const std::string& option) {
  const std::uint64_t days = wholeNumber(text, option);
  if (days < 1 || days > 36500) throw UsageError(option + " expects 1 to 36500 days, got '" + text + "'");
  return static_cast<std::time_t>(days);
}

std::string readFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + what + " " + path);
  std::stringstream text;
  // An empty file yields "": inserting nothing sets failbit on `text`, which nobody tests.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + what + " " + path);
  return text.str();
}

nlohmann::json readManifest(const std::string& text, const std::string& file) {
  try {
    return parseManifest(text);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(file + " is not a manifest: " + error.what());
  }
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string withSlash(std::string url) {
  // An empty URL stays empty, so the commands can still tell that it was not given.
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

std::string publicKeyText(const std::string& fileOrKey) {
  return exists(fileOrKey) ? readFile(fileOrKey, "the public key") : fileOrKey;
}

std::string keyLine(const std::string& fileOrKey, const std::string& option) {
  const std::string text(trimmed(publicKeyText(fileOrKey)));
  PublicKey key;
  if (Status parsed = parsePublicKey(text, key); !parsed) throw UsageError(option + " " + fileOrKey + ": " + parsed.reason());
  // A .pub file: its second line.
  const auto lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return text;
  // Without a second line break find gives npos; the count is then huge and substr cuts it to what
  // is left.
  return std::string(trimmed(text.substr(lineEnd + 1, text.find('\n', lineEnd + 1) - lineEnd - 1)));
}

bool RootOptions::take(const std::string& option, const std::string& value) {
  if (option == "--root-key") keys.push_back(keyLine(value, option));
  else if (option == "--root-threshold") threshold = static_cast<unsigned>(wholeNumber(value, option));
  else return false;
  return true;
}

RootSet RootOptions::roots() const {
  RootSet set;
  // Done after all options are read, as --root-threshold may stand before or after the keys.
  if (Status read = readRootSet(joinedKeys(keys), threshold, set); !read) throw UsageError("--root-key: " + read.reason());
  return set;
}

void printFindings(const std::vector<Finding>& findings, int& problems) {
  for (const Finding& finding : findings) {
    std::cout << (finding.problem ? "PROBLEM " : "ok      ") << finding.message << "\n";
    problems += finding.problem;
  }
}


std::string askPassword() {
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    // The prompt goes to stderr, which leaves stdout to the command's own output.
    std::cerr << "Password for the secret key: " << std::flush;
    termios saved{};
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    // Echo is changed only when the old settings were read, since those are what is put back
    // below.
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, password);
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  } else {
    std::getline(std::cin, password);
  }
  // Piped text with CRLF line ends leaves a "\r" that is not part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}
