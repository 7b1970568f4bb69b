// morv-manifest: writes and checks the update manifest of a release.
#include "Publishing.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

const char kUsage[] = R"(morv-manifest - writes and checks the update manifest of a Morv Radiza release

Usage:
  morv-manifest generate --base-url URL [--root FOLDER] [--output FILE]
                         --runtime PLATFORM=FILE ... --client NAME=FILE ...
                         [--jvm-args NAME=OPTIONS ...] [--launch-hash TEXT]
  morv-manifest check MANIFEST --base-url URL [--root FOLDER]
  morv-manifest delta OLD.jar NEW.jar
  morv-manifest --help

The release folder (--root, default: the current folder) holds the files that
the update server publishes at the base URL: FILE is a path inside it, and its
URL is the base URL followed by that path.

generate  writes the manifest (to --output, or to standard output):
  --base-url URL            where the release folder is published (http or
                            https; https is recommended), e.g.
                            https://updates.example.com/release/
  --runtime PLATFORM=FILE   a Java runtime archive: a zip whose top folder is
                            "runtime"; PLATFORM is linux64 or osx64
  --client NAME=FILE        a client jar and the name players see; listed in
                            the order given, the first is the default
  --jvm-args NAME=OPTIONS   blank-separated Java VM options for the client
                            NAME, or for every client without its own when
                            NAME is Default
  --launch-hash TEXT        handed to the client as "hash=TEXT" (default: empty)
  Every "crc32" is computed from the file, so that launchers fetch exactly
  the files that changed.

check     compares every runtime and client entry of MANIFEST with its file
          below the release folder and reports each mismatch, missing file
          and malformed entry.

delta     shows what a player holding OLD.jar fetches to update to NEW.jar
          when the server answers range requests: the bytes (and their share
          of NEW.jar), the requests (with several ranges per request, and
          with one), and the entries changed, added, removed and unchanged.
          It assembles NEW.jar from OLD.jar the way the launcher does and
          checks the result.

Exit status: 0 when all is well, 1 when check found problems (or delta
assembled another jar than NEW.jar), 2 for bad input.

Example:
  morv-manifest generate --base-url https://updates.example.com/ \
      --runtime linux64=runtimes/linux64.zip --runtime osx64=runtimes/osx64.zip \
      --client Standard=clients/standard.jar \
      --client "Low Memory=clients/low-memory.jar" \
      --jvm-args "Default=-Xmx2g" --jvm-args "Low Memory=-Xmx768m" \
      --launch-hash 5f2c --output manifest.php
  morv-manifest check manifest.php --base-url https://updates.example.com/
  morv-manifest delta previous/standard.jar clients/standard.jar
)";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& option) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + " expects NAME=VALUE, got '" + text + "'");
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::string withSlash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

int generate(const std::vector<std::string>& args) {
  Release release;
  release.rootFolder = ".";
  std::string output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--base-url") release.baseUrl = withSlash(value);
    else if (option == "--root") release.rootFolder = value;
    else if (option == "--output" || option == "-o") output = value;
    else if (option == "--runtime") release.runtimes.push_back(splitPair(value, option));
    else if (option == "--client") release.clients.push_back(splitPair(value, option));
    else if (option == "--jvm-args") release.jvmArgs.push_back(splitPair(value, option));
    else if (option == "--launch-hash") release.launchHash = value;
    else throw UsageError("unknown option " + option);
  }
  if (release.baseUrl.empty()) throw UsageError("generate needs --base-url");
  if (release.runtimes.empty()) throw UsageError("generate needs at least one --runtime");
  if (release.clients.empty()) throw UsageError("generate needs at least one --client");

  const std::string text = buildManifest(release).dump(2) + "\n";
  if (output.empty()) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + output);
  std::cerr << "wrote " << output << "\n";
  return 0;
}

int check(const std::vector<std::string>& args) {
  std::string manifestFile, baseUrl, root = ".";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option.rfind("--", 0) != 0 && manifestFile.empty()) {
      manifestFile = option;
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--base-url") baseUrl = withSlash(value);
    else if (option == "--root") root = value;
    else throw UsageError("unknown option " + option);
  }
  if (manifestFile.empty() || baseUrl.empty()) throw UsageError("check needs MANIFEST and --base-url");

  std::ifstream in(manifestFile, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the manifest " + manifestFile);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(manifestFile + " is not a manifest: " + error.what());
  }

  int problems = 0;
  for (const Finding& finding : checkManifest(manifest, baseUrl, root)) {
    std::cout << (finding.problem ? "PROBLEM " : "ok      ") << finding.message << "\n";
    problems += finding.problem;
  }
  std::cout << (problems ? std::to_string(problems) + " problem(s) found" : "all entries match") << "\n";
  return problems ? 1 : 0;
}

int delta(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError("delta needs OLD.jar and NEW.jar");
  PatchCost cost;
  if (Status status = measurePatchCost(args[0], args[1], cost); !status.ok()) {
    throw std::runtime_error(status.reason());
  }
  std::cout << describePatchCost(cost) << "\n";
  if (cost.patchable && !cost.assembledMatches) {
    std::cout << "the jar assembled from " << args[0] << " differs from " << args[1]
              << ": players would download the whole jar after the patch\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      std::cout << kUsage;
      return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "generate") return generate(rest);
    if (args[0] == "check") return check(rest);
    if (args[0] == "delta") return delta(rest);
    throw UsageError("unknown command " + args[0]);
  } catch (const UsageError& error) {
    std::cerr << "morv-manifest: " << error.what() << "\n(morv-manifest --help tells how to use it)\n";
  } catch (const std::exception& error) {
    std::cerr << "morv-manifest: " << error.what() << "\n";
  }
  return 2;
}
