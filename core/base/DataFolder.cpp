/*
 * Builds the data folder's paths and file names by joining strings, and takes such names apart
 * again. No function here looks at the files themselves; only userDataFolder asks the platform for
 * a folder. The functions that take a name apart answer with an empty string when it has not the
 * form they look for, so that answer must not be used as a file name.
 */
#include "DataFolder.h"

#include "Platform.h"
#include "Text.h"

namespace {

constexpr char kTemporarySuffix[] = ".XXXXXX";
// Seven: the dot and its six places, without the array's closing NUL. temporaryBase cuts off as
// many characters as temporaryPattern appends.
constexpr std::size_t kTemporaryLength = sizeof kTemporarySuffix - 1;

// A name that is nothing but the suffix gives "" too, the same answer as no match.
std::string withoutSuffix(const std::string& name, const std::string& suffix) {
  return endsWith(name, suffix) ? name.substr(0, name.size() - suffix.size()) : "";
}

}  // namespace

std::string userDataFolder() { return pathIn(platform::ApplicationSupportFolder(), "Morv Radiza"); }

std::string pathIn(const std::string& folder, const std::string& name) { return folder + "/" + name; }

RuntimeLayout runtimeLayout(const std::string& dataFolder, const std::string& name) {
  RuntimeLayout layout;
  layout.archive = pathIn(dataFolder, RUNTIME_ARCHIVE);
  layout.patch = pathIn(dataFolder, RUNTIME_PATCH);
  layout.patchStaging = pathIn(dataFolder, RUNTIME_PATCH_STAGING);
  layout.unpackFolder = pathIn(dataFolder, name);
  layout.runtimeFolder = pathIn(layout.unpackFolder, RUNTIME_FOLDER);
  layout.hashFile = pathIn(layout.runtimeFolder, RUNTIME_HASH_FILE);
  return layout;
}

const char* jvmLibraryName(const std::string& platformName) {
  if (platformName == "linux64") return "libjvm.so";
  if (platformName == "osx64") return "libjli.dylib";
  return nullptr;
}

std::string clientJarName(const std::string& clientName) {
  // Only ASCII capitals are lowered: names are UTF-8, and other bytes must
  // stay as they are whatever the process's locale.
  std::string jar = "client_" + asciiLowered(clientName);
  // Index 7 is the first character after "client_", so a prefix of another length needs another
  // start.
  for (std::size_t i = 7; i < jar.size(); ++i)
    if (jar[i] == ' ') jar[i] = '_';
  return jar + JAR_SUFFIX;
}

// The length 2 is given because a plain literal would end at its NUL, and only "/" would be
// searched for.
bool isSafeJarName(const std::string& jarName) { return jarName.find_first_of(std::string("/\0", 2)) == std::string::npos; }

bool isJarName(const std::string& name) { return endsWith(name, JAR_SUFFIX); }

std::string resumeRecordPath(const std::string& path) { return path + RESUME_SUFFIX; }

std::string partialJarPath(const std::string& jarPath) { return jarPath + PARTIAL_SUFFIX; }

std::string digestRecordPath(const std::string& file) { return file + DIGEST_RECORD_SUFFIX; }

std::string fileOfResumeRecord(const std::string& name) { return withoutSuffix(name, RESUME_SUFFIX); }

std::string fileOfDigestRecord(const std::string& name) { return withoutSuffix(name, DIGEST_RECORD_SUFFIX); }

std::string temporaryPattern(const std::string& path) { return path + kTemporarySuffix; }

std::string temporaryBase(const std::string& name) {
  // At least one character must remain as the base. In "hash.a1B2c3", 11 characters long, the dot
  // is expected at index 4. The size is tested first, or the unsigned subtraction would wrap for a
  // short name.
  if (name.size() <= kTemporaryLength || name[name.size() - kTemporaryLength] != '.') return "";
  // mkstemp's six characters are letters and digits.
  for (std::size_t i = name.size() - kTemporaryLength + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  return name.substr(0, name.size() - kTemporaryLength);
}
