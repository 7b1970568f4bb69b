/*
 * Works out from a runtime's folder which Java it is, which kind of cache that Java gets, and
 * which VM options record or use one. The version drives the rest: it selects the kind, and both
 * together select the options. The option lists are built here so that the probe and the build's
 * check take theirs from the same functions. Nothing is kept between calls.
 */
#include "ClassCacheOptions.h"

#include "Posix.h"
#include "Text.h"

#include <sys/stat.h>

#include <cctype>
#include <sstream>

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
    // Takes the leading digits, at most four: "21.0.2" gives 21, and "1.8.0_402", by now
    // "8.0_402", gives 8.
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
  // Looks in the library's own folder and up to three above it. From /rt/lib/server/libjvm.so it
  // tries /rt/lib/server, /rt/lib and then /rt. The root folder is not tried.
  for (int level = 0; level < 4 && !folder.empty() && folder != "/"; ++level) {
    struct stat info {};
    if (stat((folder + "/release").c_str(), &info) == 0 && S_ISREG(info.st_mode)) return folder;
    folder = posix::folderOf(folder);
  }
  return "";
}

std::optional<ClassCacheKind> classCacheKindFor(int version) {
  // The higher bound is tested first: 24 gets the AOT cache, 17 a dynamic archive and 12 none.
  if (version >= 24) return ClassCacheKind::AotCache;
  if (version >= 13) return ClassCacheKind::DynamicArchive;
  return std::nullopt;
}

bool hasOwnSharingOptions(const std::vector<std::string>& vmOptions) {
  for (const std::string& option : vmOptions) {
    if (startsWith(option, "-Xshare")) return true;
    for (const char* flag : {"SharedArchiveFile", "ArchiveClassesAtExit", "AutoCreateSharedArchive",
                             "SharedClassListFile", "DumpLoadedClassList", "AOT"}) {
      if (!startsWith(option, "-XX:")) continue;
      std::string name = option.substr(4);
      // The sign of a boolean flag is dropped before the prefix is compared, so
      // -XX:+AutoCreateSharedArchive matches. The prefix "AOT" covers AOTCache, AOTMode and
      // AOTConfiguration alike.
      if (!name.empty() && (name[0] == '+' || name[0] == '-')) name = name.substr(1);
      if (startsWith(name, flag)) return true;
    }
  }
  return false;
}

std::vector<std::string> classCacheQuietOptions(int version) {
  // Without an output named, -Xlog applies to standard output, so standard error needs an entry of
  // its own.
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
    // The unlock option must stand before DisplayVMOutput, a diagnostic flag the VM otherwise
    // refuses.
    options = {"-XX:AOTMode=record", "-XX:AOTConfiguration=" + recording, "-XX:+UnlockDiagnosticVMOptions",
               "-XX:-DisplayVMOutput"};
  } else {
    options = {"-XX:ArchiveClassesAtExit=" + recording};
  }
  for (std::string& quiet : classCacheQuietOptions(version)) options.push_back(std::move(quiet));
  return options;
}

std::vector<std::string> classCacheUsingOptions(ClassCacheKind kind, int version, const std::string& cache) {
  // Sets no strict mode; build() adds that for its check.
  std::vector<std::string> options = {(kind == ClassCacheKind::AotCache ? "-XX:AOTCache=" : "-XX:SharedArchiveFile=") +
                                      cache};
  for (std::string& quiet : classCacheQuietOptions(version)) options.push_back(std::move(quiet));
  return options;
}
