/*
 * Names the files of a Java class cache, reads and writes their state record, and builds the VM
 * options that record or use a cache. A group is keyed by the jar's name and two checksums, and
 * its file names are built and split again by the same rules. The record ties a cache to the
 * identities of the jar and the cache file, which isClassCacheLeftover compares with what is on
 * disk. Jobs are flattened to an argument list and parsed back, so the writer and parser of each
 * format must change together.
 */
#include "ClassCache.h"

#include "FileDigests.h"
#include "Posix.h"
#include "Sha256.h"
#include "Text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <random>
#include <sstream>

namespace {

// An array, not a pointer: parseClassCacheFileName takes its length as sizeof minus the NUL, 13
// characters.
const char kGroupInfix[] = ".class-cache-";
// Temporary files younger than this may belong to a job still running.
constexpr std::time_t kTemporaryLifetimeSeconds = 600;

// Accepts 1 to 16 letters or digits. Excluding "-", "." and "/" lets a file name be split at its
// separators without ambiguity and keeps a checksum from adding a path component.
bool isNameWord(const std::string& text) {
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// ".recording.Ab12Cd", ".building.Ab12Cd", ".state.Ab12Cd".
bool isTemporarySuffix(const std::string& suffix) {
  // Only the length of the six-character tail is checked, which must match what temporary()
  // generates. The plain ".state" is shorter than ".state." plus six, so the record itself is not
  // taken for a temporary file.
  for (const char* purpose : {".recording.", ".building.", ".state."}) {
    const std::string start = purpose;
    if (suffix.size() == start.size() + 6 && startsWith(suffix, start)) return true;
  }
  return false;
}

// Looks at a link itself, not its target. A file that cannot be examined, or one dated in the
// future, does not count as old.
bool olderThan(const std::string& path, std::time_t seconds) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return std::time(nullptr) - info.st_mtime > seconds;
}

// These words are the on-disk form; parseClassCacheRecord must recognise the same three.
const char* stageWord(ClassCacheRecord::Stage stage) {
  switch (stage) {
    case ClassCacheRecord::Stage::Probed: return "probed";
    case ClassCacheRecord::Stage::Ready: return "ready";
    case ClassCacheRecord::Stage::Failed: return "failed";
  }
  return "";
}

const char* kindWord(ClassCacheKind kind) { return kind == ClassCacheKind::AotCache ? "aot" : "dynamic"; }

}  // namespace

std::optional<int> runtimeJavaVersion(const std::string& javaHome) {
  std::string release;
  if (!posix::readSmallFile(javaHome + "/release", 64 * 1024, release)) return std::nullopt;
  std::istringstream lines(release);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "JAVA_VERSION=\"";
    if (!startsWith(line, key)) continue;
    std::string version = line.substr(key.size());
    // "1.8.0_402": the feature version follows "1.".
    if (startsWith(version, "1.")) version = version.substr(2);
    // Counts the leading digits, four at most: "21.0.2" gives 2 digits and 21, while "1.8.0_402",
    // already cut to "8.0_402", gives 8.
    std::size_t digits = 0;
    while (digits < version.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(version[digits]))) ++digits;
    const auto feature = parseDecimal(std::string_view(version).substr(0, digits), 4);
    if (!feature) return std::nullopt;
    return static_cast<int>(*feature);
  }
  return std::nullopt;
}

std::string javaHomeOf(const std::string& runtimeLibrary) {
  std::string folder = posix::folderOf(runtimeLibrary);
  // Looks in the library's own folder and up to three above it. For
  // "/opt/jdk/lib/server/libjvm.so" that is "server", then "lib", then "/opt/jdk", where the
  // release file is found. The root folder is not tried.
  for (int level = 0; level < 4 && !folder.empty() && folder != "/"; ++level) {
    struct stat info {};
    if (stat((folder + "/release").c_str(), &info) == 0 && S_ISREG(info.st_mode)) return folder;
    folder = posix::folderOf(folder);
  }
  return "";
}

std::optional<ClassCacheKind> classCacheKindFor(int version) {
  // Java 24 introduced the ahead-of-time cache and Java 13 dynamic archives. The higher bound has
  // to be tested first, since a version of 24 or more passes both.
  if (version >= 24) return ClassCacheKind::AotCache;
  if (version >= 13) return ClassCacheKind::DynamicArchive;
  return std::nullopt;
}

std::string ClassCacheGroup::cache(ClassCacheKind kind) const {
  return base() + (kind == ClassCacheKind::AotCache ? ".aot" : ".jsa");
}

std::string ClassCacheGroup::temporary(const char* purpose) const {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // The distribution includes its upper bound, and sizeof counts the NUL: 62 letters make 63, so
  // the last valid index is 61. This only picks a name; no file is created or reserved.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[pick(random)];
  return base() + "." + purpose + "." + suffix;
}

std::optional<ClassCacheGroup> classCacheGroup(const std::string& dataFolder, const std::string& jarName,
                                               const std::string& runtimeCrc32, const std::string& jarCrc32) {
  // Refusing other characters here means the finished name can be split again: "app.jar" with
  // "1a2b" and "3c4d" becomes "app.jar.class-cache-1a2b-3c4d".
  if (!isNameWord(runtimeCrc32) || !isNameWord(jarCrc32) || jarName.empty()) return std::nullopt;
  return ClassCacheGroup{dataFolder, jarName, jarName + kGroupInfix + runtimeCrc32 + "-" + jarCrc32};
}

std::optional<ClassCacheFileName> parseClassCacheFileName(const std::string& name) {
  // In "app.jar.class-cache-1a2b-3c4d.recording.Ab12Cd" the infix is at 7, the key starts at 20,
  // the dash is at 24 and the dot at 29, leaving ".recording.Ab12Cd" as the suffix. Searching for
  // the dot only after the dash skips those in the jar's name. The suffix is returned unchecked.
  const std::size_t infix = name.find(kGroupInfix);
  if (infix == std::string::npos || infix == 0) return std::nullopt;
  ClassCacheFileName file;
  file.jarName = name.substr(0, infix);
  const std::size_t keyStart = infix + sizeof kGroupInfix - 1;
  const std::size_t dash = name.find('-', keyStart);
  if (dash == std::string::npos) return std::nullopt;
  const std::size_t dot = name.find('.', dash);
  if (dot == std::string::npos) return std::nullopt;
  file.runtimeCrc32 = name.substr(keyStart, dash - keyStart);
  file.jarCrc32 = name.substr(dash + 1, dot - dash - 1);
  file.suffix = name.substr(dot);
  if (!isNameWord(file.runtimeCrc32) || !isNameWord(file.jarCrc32)) return std::nullopt;
  return file;
}

std::string formatClassCacheRecord(const ClassCacheRecord& record) {
  std::string line = std::string(stageWord(record.stage)) + " " + record.optionsDigest + " " + record.jarIdentity;
  if (record.stage == ClassCacheRecord::Stage::Ready) line += " " + record.cacheIdentity;
  if (record.stage == ClassCacheRecord::Stage::Failed) {
    // A line break inside the reason would make the parser refuse the record, which must be
    // exactly one line.
    std::string reason = record.reason;
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    line += " " + reason;
  }
  return line + "\n";
}

std::optional<ClassCacheRecord> parseClassCacheRecord(const std::string& text) {
  // The only line break must be the last character, so a record cut short while being written is
  // refused rather than read as a shorter valid one.
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return std::nullopt;
  std::istringstream words(text.substr(0, text.size() - 1));
  std::string stage;
  ClassCacheRecord record;
  if (!(words >> stage >> record.optionsDigest >> record.jarIdentity)) return std::nullopt;
  if (stage == "probed") {
    record.stage = ClassCacheRecord::Stage::Probed;
  } else if (stage == "ready") {
    record.stage = ClassCacheRecord::Stage::Ready;
    if (!(words >> record.cacheIdentity)) return std::nullopt;
  } else if (stage == "failed") {
    record.stage = ClassCacheRecord::Stage::Failed;
    // The reason is the rest of the line, blanks included, so this branch returns before the check
    // for extra words. An empty reason is accepted.
    std::getline(words >> std::ws, record.reason);
    return record;
  } else {
    return std::nullopt;
  }
  std::string extra;
  if (words >> extra) return std::nullopt;
  return record;
}

std::optional<ClassCacheRecord> readClassCacheRecord(const ClassCacheGroup& group) {
  std::string text;
  // Callers get the same empty result for an unreadable record and a malformed one, and treat both
  // as no record.
  if (!posix::readSmallFile(group.record(), 4096, text)) return std::nullopt;
  return parseClassCacheRecord(text);
}

std::string fileIdentityText(const std::string& path) {
  // The one file identity (FileDigests.h), written as the record's one word.
  const std::optional<FileIdentity> identity = identityAt(path);
  if (!identity) return "";
  std::ostringstream text;
  // No blanks may appear here, because the record is split at them. Inode and change time are
  // included so that a file replaced by one of equal size and modification time still gets a
  // different text.
  text << identity->device << ':' << identity->inode << ':' << identity->size << ':' << identity->modified.tv_sec
       << '.' << identity->modified.tv_nsec << ':' << identity->changed.tv_sec << '.' << identity->changed.tv_nsec;
  return text.str();
}

std::string classCacheOptionsDigest(const std::vector<std::string>& vmOptions) {
  std::string joined;
  // Ending each option with a line break keeps the boundaries in the hash: "ab", "c" and "a", "bc"
  // would otherwise join to the same text. Order counts too, so reordered options give another
  // digest.
  for (const std::string& option : vmOptions) joined += option + "\n";
  return sha256Hex(joined).substr(0, 16);
}

bool hasOwnSharingOptions(const std::vector<std::string>& vmOptions) {
  for (const std::string& option : vmOptions) {
    if (startsWith(option, "-Xshare")) return true;
    for (const char* flag : {"SharedArchiveFile", "ArchiveClassesAtExit", "AutoCreateSharedArchive",
                             "SharedClassListFile", "DumpLoadedClassList", "AOT"}) {
      if (!startsWith(option, "-XX:")) continue;
      // Drops "-XX:" and then the sign of a boolean flag, so "-XX:+AutoCreateSharedArchive" is
      // compared as "AutoCreateSharedArchive". Flags match by prefix, which lets "AOT" cover
      // AOTCache, AOTMode and AOTConfiguration.
      std::string name = option.substr(4);
      if (!name.empty() && (name[0] == '+' || name[0] == '-')) name = name.substr(1);
      if (startsWith(name, flag)) return true;
    }
  }
  return false;
}

std::vector<std::string> classCacheQuietOptions(int version) {
  // A selector without an output applies to standard output, so standard error needs its own
  // entry.
  std::vector<std::string> options = {"-Xlog:cds*=off", "-Xlog:cds*=off:stderr"};
  // Java 25 logs the ahead-of-time cache under "aot"; Java 24 has no such tag
  // and would refuse the selector.
  if (version >= 25) {
    options.push_back("-Xlog:aot*=off");
    options.push_back("-Xlog:aot*=off:stderr");
  }
  return options;
}

std::vector<std::string> classCacheRecordingOptions(ClassCacheKind kind, int version, const std::string& recording) {
  std::vector<std::string> options;
  if (kind == ClassCacheKind::AotCache) {
    // DisplayVMOutput is a diagnostic flag, which the VM refuses unless the unlocking option comes
    // before it; keep that order.
    options = {"-XX:AOTMode=record", "-XX:AOTConfiguration=" + recording, "-XX:+UnlockDiagnosticVMOptions",
               "-XX:-DisplayVMOutput"};
  } else {
    // The VM writes this archive itself when it exits.
    options = {"-XX:ArchiveClassesAtExit=" + recording};
  }
  for (std::string& quiet : classCacheQuietOptions(version)) options.push_back(std::move(quiet));
  return options;
}

std::vector<std::string> classCacheUsingOptions(ClassCacheKind kind, int version, const std::string& cache) {
  std::vector<std::string> options = {(kind == ClassCacheKind::AotCache ? "-XX:AOTCache=" : "-XX:SharedArchiveFile=") +
                                      cache};
  for (std::string& quiet : classCacheQuietOptions(version)) options.push_back(std::move(quiet));
  return options;
}

std::vector<std::string> classCacheJobArguments(const ClassCacheJob& job) {
  // Positions are fixed: nine fields, "--" at index 9, VM options from index 10. Options come last
  // because their number varies and their text is free; the parser does not search for the
  // separator.
  std::vector<std::string> arguments = {
      job.step == ClassCacheJob::Step::Build ? "build" : "probe",
      kindWord(job.kind),
      std::to_string(job.javaVersion),
      job.java,
      job.group.dataFolder,
      job.group.jarName,
      job.group.name,
      job.recording,
      job.jarIdentity,
      "--",
  };
  arguments.insert(arguments.end(), job.vmOptions.begin(), job.vmOptions.end());
  return arguments;
}

std::optional<ClassCacheJob> parseClassCacheJobArguments(const std::vector<std::string>& arguments) {
  // Ten arguments are the minimum, a job without VM options.
  if (arguments.size() < 10 || arguments[9] != "--") return std::nullopt;
  ClassCacheJob job;
  if (arguments[0] == "build") job.step = ClassCacheJob::Step::Build;
  else if (arguments[0] == "probe") job.step = ClassCacheJob::Step::Probe;
  else return std::nullopt;
  if (arguments[1] == "aot") job.kind = ClassCacheKind::AotCache;
  else if (arguments[1] == "dynamic") job.kind = ClassCacheKind::DynamicArchive;
  else return std::nullopt;
  const std::string& version = arguments[2];
  const auto javaVersion = parseDecimal(version, 4);
  if (!javaVersion) return std::nullopt;
  job.javaVersion = static_cast<int>(*javaVersion);
  job.java = arguments[3];
  // The file name parser requires a suffix, so one is added to check the bare group name. The jar
  // name inside it must then equal the one passed separately.
  const auto file = parseClassCacheFileName(arguments[6] + ".state");
  if (!file || file->jarName != arguments[5] || arguments[4].empty() || job.java.empty()) return std::nullopt;
  job.group = ClassCacheGroup{arguments[4], arguments[5], arguments[6]};
  // For a build, the prefix test below has to precede the substr, which throws when its start lies
  // beyond the end of the text. What follows the base must look like ".recording.Ab12Cd".
  job.recording = arguments[7];
  // A build reads the group's own training record, nothing else.
  if (job.step == ClassCacheJob::Step::Build &&
      (!startsWith(job.recording, job.group.base() + ".recording.") ||
       !isTemporarySuffix(job.recording.substr(job.group.base().size()))))
    return std::nullopt;
  job.jarIdentity = arguments[8];
  job.vmOptions.assign(arguments.begin() + 10, arguments.end());
  return job;
}

bool isClassCacheLeftover(const ClassCacheFileName& file, const std::string& dataFolder,
                          const std::string& runtimeCrc32) {
  const ClassCacheGroup group{dataFolder, file.jarName,
                              file.jarName + kGroupInfix + file.runtimeCrc32 + "-" + file.jarCrc32};
  const std::string path = group.base();
  const std::string jarIdentity = fileIdentityText(dataFolder + "/" + file.jarName);
  // Without its jar a group has no use, so its files count as leftovers whatever their suffix or
  // age. The test also ensures that the identity compared further down is not empty.
  if (jarIdentity.empty()) return true;
  // An empty checksum skips this test, so files of other runtimes are then judged by the remaining
  // rules.
  if (!runtimeCrc32.empty() && file.runtimeCrc32 != runtimeCrc32) return true;
  // Temporary files are judged by age alone and before the record is read, since a job may be
  // writing them while the group has no valid record yet.
  if (isTemporarySuffix(file.suffix)) return olderThan(path + file.suffix, kTemporaryLifetimeSeconds);

  const std::optional<ClassCacheRecord> record = readClassCacheRecord(group);
  // A changed jar outdates the whole group: its record and its caches all count as leftovers.
  if (!record || record->jarIdentity != jarIdentity) return true;
  // A record that matches the jar is kept at any stage, failed ones included, so the outcome stays
  // known.
  if (file.suffix == ".state") return false;
  // A cache is kept only if the record says ready and names this very file. One found beside a
  // probed or failed record, or replaced since the record was written, is a leftover.
  if (file.suffix == ".jsa" || file.suffix == ".aot")
    return record->stage != ClassCacheRecord::Stage::Ready ||
           fileIdentityText(path + file.suffix) != record->cacheIdentity;
  return true;
}
