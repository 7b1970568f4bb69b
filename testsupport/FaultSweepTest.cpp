// The fault sweep: every file-system call that a start makes in the data
// folder is failed in turn, once per start, and nothing may be lost
// whichever call fails.
//
// The subject is morv-startup-host (the launcher's start session, as the
// application runs it, without a display) with libmorv-fault-shim.so preloaded (FaultShim.cpp): the shim
// counts the calls that touch the data folder and fails the Nth, for N = 1,
// 2, ... until a start makes fewer than N. Each case is one scenario and one
// way of failing:
//   error      the call fails: ENOSPC for writes, EIO for the rest
//   short      a read or write moves half of what was asked
//   eintr      a call that POSIX lets be interrupted fails with EINTR
//   crash      the process is killed at the call, like kill -9
// After each start:
//   - it ended with a step's failure message and its "reason:" line, or
//     reached the game with the published runtime and jar; after a short
//     count or EINTR it must reach the game, after a crash it is dead;
//   - nothing outside the data folder changed (the test's scratch folders
//     are listed before and after, and the shim reports any call that
//     writes elsewhere);
//   - the next start, without faults, reaches the game with the published
//     runtime (every entry of its archive: bytes, modes, links) and the
//     published client jar, and leaves no leftover behind.
// Each case prints how many calls it failed, by call and outcome.
//
// A download in pieces over several connections (PiecewiseDownload.h)
// writes each piece as its last byte arrives, on whichever connection that
// is: the order of its pieces differs from run to run. So that the Nth call
// is the same call at every run, the scenarios run with
// "-single-connection", but for InPieces: a first install whose runtime
// (of a signed size, large enough) comes in pieces, swept over the calls
// on the runtime archive, its resume record and the record's temporaries
// (paths that hold "runtime.zip"). There the calls come in one order
// whichever piece ends first: a piece touches the file only once it is
// whole (one pwrite, whatever its offset), and the record is rewritten
// after a count of whole pieces, never after a time.
//
// Built twice: FaultSweepTest, and RootKeysFaultSweepTest in the build with
// root keys (MORV_TEST_ROOT_KEYS names the folder of their secret halves),
// where every manifest is signed by a release key that a keys document
// names, which two of the roots signed: there the first install and an
// update of the keys document through a root rotation are swept, so that
// the keys document's fetch, its checks and its record in the data folder
// meet every failed call too.
//
// The runtime is a small one built here (a handful of files, folders,
// links and modes). MORV_FAULT_SWEEP_RUNTIME=/path/runtime.zip sweeps a
// real one instead (script/faults: the demo's jlink runtime); with
// MORV_FAULT_SWEEP_SUMMARY=FILE each case also appends its summary line to
// FILE; MORV_FAULT_SWEEP_EVERY=K fails only every Kth call (1, 1 + K, ...),
// for a quicker look at a large runtime.
#include "Crc.h"
#include "KeysDocument.h"
#include "Minisign.h"
#include "Nginx.h"
#include "Process.h"
#include "RuntimePatchMaker.h"
#include "Sha256.h"
#include "SiteLayout.h"
#include "TempDir.h"
#include "UtcTime.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using fixture::ZipItem;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher's failure messages, written out here (without the hint that
// follows some of them) so that a changed text fails the sweep.
const char* const kFailureMessages[] = {
    "Failed to get update information. ", "Failed to get Java runtime information. ",
    "Failed to update Java runtime. ",    "Failed to find the client version.",
    "Failed to update the client. ",
};

// The host's umask, so that the modes the extraction gives are known.
constexpr mode_t kUmask = 022;

enum class Mode { Error, Short, Interrupt, Crash };
enum class Scenario {
  FirstInstall,
  RuntimeUpdate,
  RuntimePatch,
  ClientPatch,
  ClientDownload,
  CleanUp,
  KeysUpdate,
  InPieces
};

// The build's root keys' secret halves (root1.key, root2.key, ...), or
// nothing in a build without root keys.
constexpr char kRootKeys[] = MORV_TEST_ROOT_KEYS;
constexpr bool kRooted = kRootKeys[0] != '\0';

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::Error: return "error";
    case Mode::Short: return "short";
    case Mode::Interrupt: return "eintr";
    case Mode::Crash: return "crash";
  }
  return "?";
}

const char* scenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::FirstInstall: return "FirstInstall";
    case Scenario::RuntimeUpdate: return "RuntimeUpdate";
    case Scenario::RuntimePatch: return "RuntimePatch";
    case Scenario::ClientPatch: return "ClientPatch";
    case Scenario::ClientDownload: return "ClientDownload";
    case Scenario::CleanUp: return "CleanUp";
    case Scenario::KeysUpdate: return "KeysUpdate";
    case Scenario::InPieces: return "InPieces";
  }
  return "?";
}

// ---- what the server publishes ---------------------------------------------

// A runtime archive and its entries.
struct PublishedRuntime {
  std::string zip;
  std::vector<ZipItem> items;
};

// The small runtime: folders (one private, one empty), executables, a read-only file,
// an empty one, links to a file and to a folder, data that spans several
// reads and writes.
std::vector<ZipItem> smallRuntime() {
  using fixture::zipFile;
  using fixture::zipFolder;
  using fixture::zipLink;
  return {
      zipFolder("runtime/"),
      zipFolder("runtime/bin/"),
      zipFile("runtime/bin/java", "#!/bin/sh\necho java\n", 0755),
      zipFolder("runtime/lib/"),
      zipFolder("runtime/lib/server/"),
      zipFile("runtime/lib/server/libjvm.so", fixture::randomBytes(40000, 1), 0755),
      zipFile("runtime/lib/modules", fixture::randomBytes(300000, 2)),
      zipLink("runtime/lib/libjli.so", "server/libjvm.so"),
      zipFolder("runtime/lib/security/"),  // stays empty
      zipFolder("runtime/conf/", 0700),
      zipFile("runtime/conf/private.properties", "secret=1\n", 0600),
      zipLink("runtime/legal", "conf"),
      zipFile("runtime/release", "JAVA_VERSION=\"21\"\n", 0444),
      zipFile("runtime/empty", ""),
  };
}

// The same runtime in a newer version: a changed file, a new one, a link
// that points elsewhere.
std::vector<ZipItem> newerRuntime(std::vector<ZipItem> items) {
  for (ZipItem& item : items) {
    if (item.name == "runtime/release") item.content = "JAVA_VERSION=\"21.0.1\"\n";
    if (item.name == "runtime/lib/libjli.so") item.content = "server/libjvm-2.so";
  }
  items.push_back(fixture::zipFile("runtime/lib/server/libjvm-2.so", fixture::randomBytes(30000, 3), 0755));
  return items;
}

// A client jar of `count` stored entries of 16 KiB; entries from `changedFrom`
// on get other bytes (seed `seed`).
std::vector<ZipItem> jarEntries(int count, unsigned seed, int changedFrom) {
  std::vector<ZipItem> items{fixture::zipFolder("com/"), fixture::zipFile("META-INF/MANIFEST.MF", "Main-Class: X\n")};
  for (int i = 0; i < count; ++i)
    items.push_back(fixture::zipFile("com/c" + std::to_string(i) + ".class",
                                     fixture::randomBytes(16384, (i >= changedFrom ? seed : 100) + i)));
  return items;
}

// ---- the data folder and the rest -------------------------------------------

// Everything below `folder` but `skip`, one line per entry: its path, type
// and mode, and a file's size and modification time. Folders' times are
// left out: the data folder's parent changes when the data folder does.
std::vector<std::string> listing(const std::string& folder, const std::string& skip) {
  std::vector<std::string> lines;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    std::ostringstream line;
    line << path << " mode " << std::oct << info.st_mode << std::dec;
    if (S_ISREG(info.st_mode))
      line << " size " << info.st_size << " mtime " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string difference(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::string text;
  for (const auto& line : before)
    if (!std::binary_search(after.begin(), after.end(), line)) text += "\n  - " + line;
  for (const auto& line : after)
    if (!std::binary_search(before.begin(), before.end(), line)) text += "\n  + " + line;
  return text;
}

mode_t expectedMode(const ZipItem& item) {
  const mode_t recorded = static_cast<mode_t>(item.mode) & 0777;
  const mode_t fallback = item.kind == ZipItem::Kind::Folder ? 0777 : 0666;
  return (recorded ? recorded : fallback) & ~kUmask;
}

// What differs between the unpacked runtime below `unpackFolder` and the
// archive's entries: "" when every entry is there as published.
std::string runtimeDifference(const std::string& unpackFolder, const std::vector<ZipItem>& items) {
  std::string problems;
  for (const ZipItem& item : items) {
    std::string name = item.name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    const std::string path = unpackFolder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      problems += " " + name + " is missing;";
      continue;
    }
    switch (item.kind) {
      case ZipItem::Kind::Folder:
        if (!S_ISDIR(info.st_mode)) problems += " " + name + " is no folder;";
        else if ((info.st_mode & 07777) != expectedMode(item)) problems += " " + name + " has another mode;";
        break;
      case ZipItem::Kind::Symlink: {
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        const bool same = length >= 0 && std::string(target, static_cast<std::size_t>(length)) == item.content;
        if (!S_ISLNK(info.st_mode) || !same)
          problems += " " + name + " is not the link to " + item.content + ";";
        break;
      }
      case ZipItem::Kind::File:
        if (!S_ISREG(info.st_mode)) problems += " " + name + " is no file;";
        else if ((info.st_mode & 07777) != expectedMode(item)) problems += " " + name + " has another mode;";
        else if (fixture::readFile(path) != item.content) problems += " " + name + " has other bytes;";
        break;
    }
  }
  return problems;
}

// What an interrupted start leaves and a good start removes or finishes:
// downloads, resume records, temporaries of atomic replacements
// ("<base>.XXXXXX").
bool isLeftoverName(const std::string& name) {
  auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  if (name == "runtime.zip" || name == "runtime.patch" || endsWith(name, ".part") || endsWith(name, ".resume"))
    return true;
  if (name.size() <= 7 || name[name.size() - 7] != '.') return false;
  const std::string base = name.substr(0, name.size() - 7);
  return base == "hash" || base == "manifest-serial" || base == "keys-document" || base == "runtime.entry" ||
         endsWith(base, ".sha256-record") || endsWith(base, ".resume");
}

// ---- one start ----------------------------------------------------------------

struct Start {
  int status = 0;
  std::string out, err;
  std::string faulted;               // the shim's line for the failed call; "" when none was made
  std::vector<std::string> outside;  // calls that changed something outside the data folder
  std::vector<std::string> calls;    // count mode: every counted call
};

// Which calls a sweep fails: all (the default), or those of one name and
// with a text in their path.
struct Filter {
  std::string call;
  std::string path;
};

// What a sweep did.
struct Tally {
  long counted = 0;                   // eligible calls of a start without faults
  long every = 1;                     // every how manieth call is failed
  std::map<std::string, int> byCall;  // failed calls by name
  int endedWithFailure = 0, recovered = 0, killed = 0;
  int problems = 0;
  int total() const { return endedWithFailure + recovered + killed; }
};

// A release on nginx, a data folder as a scenario leaves it, and the sweep
// over its start.
class FaultWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx (script/bootstrap installs nginx-light)";
    umask(kUmask);
    for (const std::string& folder : {release, dataHome, home, tmp, work, template_}) fixture::makeFolders(folder);
    publish();
    nginx = std::make_unique<fixture::Nginx>(release);
  }

  // The runtimes and jars the scenarios use.
  void publish() {
    if (const char* given = std::getenv("MORV_FAULT_SWEEP_RUNTIME"); given && *given) {
      fs::copy_file(given, release + "/runtime-a.zip");
      runtimeA = {release + "/runtime-a.zip", fixture::readZip(given)};
    } else {
      runtimeA = {release + "/runtime-a.zip", smallRuntime()};
      fixture::writeZip(runtimeA.zip, runtimeA.items);
    }
    runtimeB = {release + "/runtime-b.zip", newerRuntime(runtimeA.items)};
    fixture::writeZip(runtimeB.zip, runtimeB.items);
    // Large enough to come in pieces (five of them and a bit).
    std::vector<ZipItem> large = runtimeA.items;
    large.push_back(fixture::zipFile("runtime/lib/large", fixture::randomBytes(5 * 1024 * 1024 + 4321, 4)));
    runtimeInPieces = {release + "/runtime-pieces.zip", large};
    fixture::writeZip(runtimeInPieces.zip, runtimeInPieces.items, fixture::ZipMethod::Store);
    ASSERT_TRUE(makeRuntimePatch(runtimeA.zip, runtimeB.zip, release + "/runtime-a-b.patch"));
    fixture::writeZip(release + "/client-1.jar", jarEntries(12, 100, 12), fixture::ZipMethod::Store);
    // Two entries changed and one added: a patch fetches a fraction.
    fixture::writeZip(release + "/client-2.jar", jarEntries(13, 200, 10), fixture::ZipMethod::Store);
    // Nothing in common with the others: no patch, the whole jar.
    fixture::writeZip(release + "/client-3.jar", jarEntries(12, 300, 0), fixture::ZipMethod::Store);
  }

  // With `patched`, the runtime entry offers the patch from runtime A; with
  // `sized`, the runtime entry gives its size.
  json manifestFor(const PublishedRuntime& runtime, const std::string& jar, bool patched = false,
                   bool sized = false) const {
    auto entry = [&](const std::string& name, const std::string& file) {
      std::string sha;
      EXPECT_TRUE(fileSHA256(file, sha).ok());
      return json{{"name", name},
                  {"url", nginx->url("/" + file.substr(release.size() + 1))},
                  {"crc32", fileCRC(file)},
                  {"sha256", sha}};
    };
    json runtimeEntry = entry("linux64", runtime.zip);
    if (sized) runtimeEntry["size"] = fs::file_size(runtime.zip);
    if (patched) {
      const std::string patch = release + "/runtime-a-b.patch";
      json offer = entry("", patch);
      runtimeEntry["patches"] = {{{"from", fileCRC(runtimeA.zip)},
                                  {"url", offer["url"]},
                                  {"sha256", offer["sha256"]},
                                  {"size", fixture::readFile(patch).size()}}};
    }
    return {{"meta", {{"mac-version", "1.0"}, {"launch-hash", "h4sh"}}},
            {"runtimes", {runtimeEntry}},
            {"clients", {entry("Standard", release + "/" + jar)}},
            {"jvmArgs", {{{"name", "Default"}, {"args", "-Xmx64m"}}}}};
  }

  // Serves `manifest`; with root keys signed by the release key, with a
  // serial higher than the one before.
  void serve(json manifest) {
    if (kRooted) {
      manifest["meta"]["serial"] = ++serial_;
      manifest["meta"]["expires"] = utcTimeText(std::time(nullptr) + 30 * 86400);
      const std::string text = manifest.dump();
      fixture::makeFolders(release + "/signatures");
      fixture::writeFile(release + "/" + site::signaturePath(sha256Hex(text)),
                         signMessage(*releaseKey_, text, "serial " + std::to_string(serial_)));
    }
    fixture::writeFile(release + "/manifest.php", manifest.dump());
  }

  // With root keys: the keys document of `serial`, naming the release key,
  // signed by `signers` (secret key files), in the site, linked to the
  // rotation `rootsFrom` and passing the roots on to `nextRoots` (none:
  // not a rotation); its bytes.
  std::string serveKeys(std::uint64_t serial, const std::vector<std::string>& signers,
                        const std::optional<RootSet>& nextRoots = {}, const std::string& rootsFrom = "") {
    KeysDocument document;
    document.serial = serial;
    document.expiresText = utcTimeText(std::time(nullptr) + 30 * 86400);
    document.releaseKeys = {publicKeyLine(*releaseKey_)};
    document.nextRoots = nextRoots;
    document.rootsFrom = rootsFrom;
    const std::string bytes = keysDocumentText(document);
    std::string signatures;
    for (const std::string& signer : signers)
      signatures += signMessage(readSecretKey(fixture::readFile(signer), {}), bytes, "a root");
    fixture::makeFolders(release + "/keys");
    fixture::writeFile(release + "/" + site::keysDocumentPath(sha256Hex(bytes)), bytes);
    fixture::writeFile(release + "/" + site::keysSignaturesPath(sha256Hex(bytes)), signatures);
    fixture::writeFile(release + "/keys.json", bytes);
    return bytes;
  }

  static std::string rootKey(int number) { return std::string(kRootKeys) + "/root" + std::to_string(number) + ".key"; }

  // The data folder the scenario starts from (in template_), and the
  // manifest it is swept with.
  void prepare(Scenario scenario) {
    scenario_ = scenario;
    if (kRooted) serveKeys(1, {rootKey(1), rootKey(2)});
    if (scenario != Scenario::FirstInstall && scenario != Scenario::InPieces) {
      serve(manifestFor(runtimeA, scenario == Scenario::CleanUp ? "client-2.jar" : "client-1.jar"));
      const Start installed = run(template_, std::nullopt);
      ASSERT_EQ(installed.status, 0) << installed.err;
    }
    if (scenario == Scenario::KeysUpdate) {
      // A rotation to two roots of its own, and the document they sign: the
      // start follows it and replaces its record.
      const std::string rotation = serveKeys(2, {rootKey(2), rootKey(3)}, rotatedRoots());
      serveKeys(3, rotatedKeyFiles_, {}, sha256Hex(rotation));
    }
    publishedRuntime = scenario == Scenario::RuntimeUpdate || scenario == Scenario::RuntimePatch ? runtimeB
                       : scenario == Scenario::InPieces                                       ? runtimeInPieces
                                                                                              : runtimeA;
    publishedJar = release + "/" + (scenario == Scenario::ClientDownload ? "client-3.jar"
                                    : scenario == Scenario::KeysUpdate   ? "client-1.jar"
                                                                         : "client-2.jar");
    serve(manifestFor(publishedRuntime, publishedJar.substr(release.size() + 1), scenario == Scenario::RuntimePatch,
                      scenario == Scenario::InPieces));
    if (scenario == Scenario::CleanUp) {
      // What a start killed mid-way and clients no longer listed leave.
      const std::string folder = template_ + "/Morv Radiza";
      for (const char* name : {"runtime.zip", "client_standard.jar.part", "client_beta.jar.part.resume",
                               "manifest-serial.AbC123", "client_standard.jar.sha256-record.XyZ789",
                               "runtime.zip.resume.QrS456", "linux64/runtime/hash.Tuv012", "client_old.jar",
                               "client_old.jar.sha256-record", "client_gone.jar.sha256-record"})
        fixture::writeFile(folder + "/" + name, fixture::randomBytes(5000, 7));
    }
  }

  std::string data() const { return dataHome + "/Morv Radiza"; }

  // Puts the scenario's data folder in place: its files as hard links to
  // the template's (a real runtime is large). The launcher never writes
  // into a file it did not create (it replaces files by rename or unlinks
  // them first); should it, the template would change, which the listing
  // of everything outside the data folder catches.
  //
  // The clean-up's start finds its jar current but the jar's digest record
  // stale, and records the digest again only for a jar unchanged for 0.1 s
  // (FileDigests.h): the folder is given that long, so that the record's
  // writing is swept too.
  void resetData() {
    fs::remove_all(data());
    if (fs::exists(template_ + "/Morv Radiza"))
      fs::copy(template_ + "/Morv Radiza", data(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
    if (scenario_ == Scenario::CleanUp) std::this_thread::sleep_for(150ms);
  }

  // Runs the host on the data folder below `xdgDataHome`. With `fault`
  // (mode, N), the shim is preloaded and fails the Nth call of `filter`
  // that way; N = 0 counts the calls instead.
  Start run(const std::string& xdgDataHome, const std::optional<std::pair<Mode, long>>& fault,
            const Filter& filter = {}) {
    const std::string trace = records / "trace";
    std::vector<std::string> environment{"XDG_DATA_HOME=" + xdgDataHome,
                                         "MORV_MANIFEST_URL=" + nginx->url("/manifest.php"),
                                         "HOME=" + home,
                                         "TMPDIR=" + tmp,
                                         "-http_proxy",
                                         "-https_proxy",
                                         "-HTTP_PROXY",
                                         "-HTTPS_PROXY",
                                         "-all_proxy"};
    if (fault) {
      ::unlink(trace.c_str());
      for (const std::string& entry : fixture::preloading(MORV_FAULT_SHIM)) environment.push_back(entry);
      environment.push_back("MORV_FAULT_ROOT=" + xdgDataHome + "/Morv Radiza");
      environment.push_back(std::string("MORV_FAULT_MODE=") + (fault->second ? modeName(fault->first) : "count"));
      environment.push_back("MORV_FAULT_AT=" + std::to_string(fault->second));
      environment.push_back("MORV_FAULT_CALL=" + filter.call);
      environment.push_back("MORV_FAULT_PATH=" + filter.path);
      environment.push_back("MORV_FAULT_TRACE=" + trace);
    }
    std::vector<std::string> command{MORV_STARTUP_HOST};
    if (scenario_ != Scenario::InPieces) command.push_back("-single-connection");
    fixture::Process host(command, environment, work);
    Start start;
    start.status = host.wait(120s);
    start.out = host.out();
    start.err = host.err();
    if (fault) {
      std::istringstream lines(fixture::readFile(trace));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("faulted ", 0) == 0)
          start.faulted = line.substr(8);
        else if (line.rfind("outside ", 0) == 0)
          start.outside.push_back(line.substr(8));
        else
          start.calls.push_back(line);
      }
    }
    return start;
  }

  // "" when the failed start ended as it may in `mode`.
  std::string judgeFaulted(Mode mode, const Start& start) const {
    const bool launched = start.status == 0 && start.out.find("launch: ") != std::string::npos;
    switch (mode) {
      case Mode::Crash:
        return start.status == 128 + SIGKILL ? "" : "not killed";
      case Mode::Short:
      case Mode::Interrupt:
        return launched ? "" : "did not reach the game";
      case Mode::Error:
        break;
    }
    if (launched) return "";
    if (start.status != 255) return "ended with status " + std::to_string(start.status);
    const auto reasonAt = start.err.find("\nreason: ");
    if (reasonAt == std::string::npos) return "no reason";
    const auto messageAt = start.err.rfind('\n', reasonAt - 1);
    const std::string message = start.err.substr(messageAt == std::string::npos ? 0 : messageAt + 1,
                                                 reasonAt - (messageAt == std::string::npos ? 0 : messageAt + 1));
    bool known = false;
    for (const char* text : kFailureMessages) known = known || message.rfind(text, 0) == 0;
    if (!known) return "an unknown message: " + message;
    const std::string reason = start.err.substr(reasonAt + 9, start.err.find('\n', reasonAt + 1) - reasonAt - 9);
    if (reason.find(std::strerror(EIO)) == std::string::npos && reason.find(std::strerror(ENOSPC)) == std::string::npos)
      return "a reason that does not name the error: " + reason;
    return "";
  }

  // "" when the data folder holds the published runtime and jar; when
  // `settled`, also the hash file naming the runtime and no leftover of an
  // interrupted start. (A start may reach the game without writing the
  // hash file, or leave a leftover: the next start unpacks again, or
  // removes it.)
  std::string judgeInstall(bool settled = true) const {
    std::string problems;
    const std::string runtimeFolder = data() + "/linux64";
    if (settled && fixture::readFile(runtimeFolder + "/runtime/hash") != fileCRC(publishedRuntime.zip))
      problems += " the hash file does not name the published runtime;";
    problems += runtimeDifference(runtimeFolder, publishedRuntime.items);
    if (fixture::readFile(data() + "/client_standard.jar") != fixture::readFile(publishedJar))
      problems += " the client jar is not the published one;";
    if (!settled) return problems;
    std::error_code error;
    for (const std::string& folder : {data(), runtimeFolder + "/runtime"})
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (isLeftoverName(name)) problems += " " + name + " is left over;";
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jar") == 0 && name != "client_standard.jar")
          problems += " the unlisted " + name + " is still there;";
      }
    return problems;
  }

  // The whole downloads of the published runtime archive among the requests
  // nginx answered after its first `from`.
  int wholeArchiveFetches(std::size_t from) const {
    const std::vector<std::string> lines = nginx->accessLog();
    const std::string archive = "GET /" + publishedRuntime.zip.substr(release.size() + 1) + " 200 ";
    int count = 0;
    for (std::size_t i = from; i < lines.size(); ++i) count += lines[i].rfind(archive, 0) == 0;
    return count;
  }

  // Fails the calls of `filter` one by one, N = 1, 2, ... until a start
  // makes fewer than N, and checks each start and the next. Each problem is
  // a test failure; the sweep stops after ten.
  Tally sweep(Mode mode, const Filter& filter = {}) {
    Tally tally;
    if (const char* every = std::getenv("MORV_FAULT_SWEEP_EVERY"); every && std::atol(every) > 1)
      tally.every = std::atol(every);
    // The start without faults: that it works, and how many calls it makes.
    resetData();
    const std::size_t servedBefore = nginx->accessLog().size();
    const Start reference = run(dataHome, std::make_pair(mode, 0L), filter);
    EXPECT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(judgeInstall(), "");
    EXPECT_TRUE(reference.outside.empty()) << reference.outside.front();
    tally.counted = static_cast<long>(reference.calls.size());
    const std::string log = fixture::readFile(data() + "/launcher.log");
    if (scenario_ == Scenario::ClientPatch) {
      EXPECT_NE(log.find("patched "), std::string::npos) << log;
    }
    if (scenario_ == Scenario::ClientDownload) {
      EXPECT_NE(log.find("no patch for "), std::string::npos) << log;
    }
    if (scenario_ == Scenario::InPieces) {
      EXPECT_NE(log.find("in pieces of "), std::string::npos) << log;
      EXPECT_EQ(log.find(" on one connection"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("downloads on one connection each"), std::string::npos) << log;
    }
    if (scenario_ == Scenario::RuntimePatch) {
      EXPECT_NE(log.find("patched the runtime linux64 from "), std::string::npos) << log;
      EXPECT_EQ(wholeArchiveFetches(servedBefore), 0);
    }
    if (HasFailure()) return tally;

    const std::vector<std::string> before = listing(scratch.path(), data());
    for (long n = 1; n < 1000000 && tally.problems < 10; n += tally.every) {
      resetData();
      const Start start = run(dataHome, std::make_pair(mode, n), filter);
      // Fewer than n calls: the end of the sweep, unless the start without
      // faults made more (the number varies a little with timing: see
      // resetData).
      if (start.faulted.empty()) {
        if (n > tally.counted) break;
        continue;
      }
      std::string call;
      std::istringstream(start.faulted) >> call >> call;  // "<N> <call> <path> <what>"
      ++tally.byCall[call];
      if (start.status == 128 + SIGKILL)
        ++tally.killed;
      else if (start.status == 0)
        ++tally.recovered;
      else
        ++tally.endedWithFailure;

      std::string problem = judgeFaulted(mode, start);
      // A start that reaches the game has installed what it launches (it may
      // leave a leftover for the next start to remove).
      if (problem.empty() && start.status == 0) {
        if (const std::string install = judgeInstall(false); !install.empty())
          problem = "reached the game with:" + install;
      }
      if (!start.outside.empty()) problem += "; changed outside the data folder: " + start.outside.front();
      if (const std::string changed = difference(before, listing(scratch.path(), data())); !changed.empty())
        problem += "; changed outside the data folder:" + changed;
      if (problem.empty()) {
        const std::size_t servedBefore = nginx->accessLog().size();
        const Start next = run(dataHome, std::nullopt);
        // Whatever the faulted start left, the patch (whole, or resumed) is
        // what the next one takes: never the whole archive.
        if (scenario_ == Scenario::RuntimePatch && wholeArchiveFetches(servedBefore) > 0)
          problem = "the next start downloaded the whole runtime archive";
        else if (next.status != 0)
          problem = "the next start ended with status " + std::to_string(next.status) + ":\n" + next.err;
        else if (const std::string install = judgeInstall(); !install.empty())
          problem = "after the next start:" + install;
        else if (const std::string changed = difference(before, listing(scratch.path(), data())); !changed.empty())
          problem = "the next start changed outside the data folder:" + changed;
      }
      if (!problem.empty()) {
        ++tally.problems;
        ADD_FAILURE() << "call " << start.faulted << ": " << problem << "\nstatus " << start.status << ", stderr:\n"
                      << start.err;
      }
    }
    return tally;
  }

  // The roots a keys update rotates to: two pairs of their own, whose
  // secret halves lie in the scratch folder.
  RootSet rotatedRoots() {
    RootSet roots;
    for (int i = 0; i < 2; ++i) {
      const std::string secretKeyFile = generateKeyPair().secretKeyFile;
      rotatedKeyFiles_.push_back(work + "/rotated-" + std::to_string(i) + ".key");
      fixture::writeFile(rotatedKeyFiles_.back(), secretKeyFile);
      roots.keys.push_back(publicKeyLine(readSecretKey(secretKeyFile, {})));
    }
    roots.threshold = 2;
    return roots;
  }

  fixture::TempDir scratch;  // everything the host may see; listed before and after
  fixture::TempDir records;  // the shim's trace: outside the listing
  const std::string release = scratch / "release";
  const std::string dataHome = scratch / "data-home";
  const std::string home = scratch / "home";
  const std::string tmp = scratch / "tmp";
  const std::string work = scratch / "work";
  const std::string template_ = scratch / "template";
  std::unique_ptr<fixture::Nginx> nginx;
  PublishedRuntime runtimeA, runtimeB, runtimeInPieces;
  Scenario scenario_ = Scenario::FirstInstall;
  PublishedRuntime publishedRuntime;  // the swept manifest's
  std::string publishedJar;           // the swept manifest's client jar
  // With root keys: the release key, the serial served last, the rotated roots.
  std::unique_ptr<SecretKey> releaseKey_ =
      kRooted ? std::make_unique<SecretKey>(readSecretKey(generateKeyPair().secretKeyFile, {})) : nullptr;
  std::uint64_t serial_ = 0;
  std::vector<std::string> rotatedKeyFiles_;
};

std::string summaryLine(Scenario scenario, Mode mode, const Tally& tally, double seconds) {
  std::ostringstream summary;
  summary << "fault sweep " << scenarioName(scenario) << "/" << modeName(mode) << ": " << tally.total() << " of "
          << tally.counted << " calls failed";
  if (tally.every > 1) summary << " (every " << tally.every << "th)";
  summary << " (";
  const char* separator = "";
  for (const auto& [call, count] : tally.byCall) {
    summary << separator << call << " " << count;
    separator = ", ";
  }
  summary << "): " << tally.endedWithFailure << " ended with their failure, " << tally.recovered
          << " reached the game, " << tally.killed << " killed; " << tally.problems << " problems; "
          << static_cast<int>(seconds) << " s";
  return summary.str();
}

class FaultSweep : public FaultWorld, public ::testing::WithParamInterface<std::tuple<Scenario, Mode>> {};

TEST_P(FaultSweep, EveryFailedCallEndsWithItsReasonOrRecoversAndTheNextStartPlays) {
  const auto [scenario, mode] = GetParam();
  const auto started = std::chrono::steady_clock::now();
  prepare(scenario);
  if (HasFatalFailure()) return;
  // In pieces, the calls on the download (see the top of the file).
  const Tally tally = sweep(mode, scenario == Scenario::InPieces ? Filter{"", "runtime.zip"} : Filter{});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string summary = summaryLine(scenario, mode, tally, seconds);
  std::cout << summary << std::endl;
  if (const char* file = std::getenv("MORV_FAULT_SWEEP_SUMMARY"); file && *file)
    std::ofstream(file, std::ios::app) << summary << "\n";
  EXPECT_GT(tally.total(), 0);
}

// With root keys, what differs from the build without them: the first
// install (the keys document fetched and recorded) and the update of the
// keys document (its rotation followed, its record replaced).
const std::vector<Scenario> kScenarios =
    kRooted ? std::vector<Scenario>{Scenario::FirstInstall, Scenario::KeysUpdate}
            : std::vector<Scenario>{Scenario::FirstInstall, Scenario::RuntimeUpdate, Scenario::RuntimePatch,
                                    Scenario::ClientPatch,  Scenario::ClientDownload, Scenario::CleanUp,
                                    Scenario::InPieces};

INSTANTIATE_TEST_SUITE_P(
    , FaultSweep,
    ::testing::Combine(::testing::ValuesIn(kScenarios),
                       ::testing::Values(Mode::Error, Mode::Short, Mode::Interrupt, Mode::Crash)),
    [](const ::testing::TestParamInfo<std::tuple<Scenario, Mode>>& info) {
      return std::string(scenarioName(std::get<0>(info.param))) + "_" + modeName(std::get<1>(info.param));
    });

// The calls whose failure the sweep found mishandled, swept alone: each row
// failed before its fix.
TEST_F(FaultWorld, CallsTheSweepFoundMishandledAreHandled) {
  if (kRooted) GTEST_SKIP() << "the build without root keys sweeps these";
  const struct {
    const char* row;
    Scenario scenario;
    Mode mode;
    Filter filter;
  } rows[] = {
      {"a read error of the runtime archive is named, not taken for damage", Scenario::FirstInstall, Mode::Error,
       {"read", "runtime.zip"}},
      {"an interrupted fsync is made again", Scenario::RuntimeUpdate, Mode::Interrupt, {"fsync", ""}},
      {"an empty folder that cannot be made fails the unpacking", Scenario::FirstInstall, Mode::Error,
       {"mkdir", "security"}},
      {"an empty folder that cannot be opened fails the unpacking", Scenario::FirstInstall, Mode::Error,
       {"open", "lib/security"}},
      {"a file that cannot be made names why", Scenario::RuntimeUpdate, Mode::Error, {"", "linux64/runtime/bin"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    prepare(row.scenario);
    const Tally tally = sweep(row.mode, row.filter);
    EXPECT_GT(tally.total(), 0);
    fs::remove_all(template_);
    fixture::makeFolders(template_);
  }
}

}  // namespace
