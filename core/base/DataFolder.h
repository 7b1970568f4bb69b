// The data folder's layout: the name of every file the launcher keeps there,
// in one place. The unit that writes a file takes its name from here, and
// so does the clean-up (Leftovers.h), so that the two can never disagree.
//
//   launcher.log, launcher.log.1   what this start and the one before did (LaunchLog.h)
//   launcher.lock                  lets one start update the folder at a time (FolderLock.h)
//   manifest-serial                the highest manifest serial accepted (SerialRecord.h)
//   keys-document                  the keys document accepted last, with root keys (KeysRecord.h)
//   client_<name>.jar              a client's jar (clientJarName)
//   runtime.zip                    the runtime archive while an update runs, or after one failed
//   runtime.patch                  a runtime patch while an update by patch runs, or after one stopped
//   runtime.entry.XXXXXX           a runtime file that a patch makes, before it is renamed into place
//                                  (a temporary file, Posix.h)
//   <N>/                           the folder the archive of the runtime entry named N is unpacked into
//   <N>/runtime/                   that runtime itself (the archive's top folder)
//   <N>/runtime/hash               the "crc32" text of the archive unpacked last, no line end
// and beside those:
//   <file>.resume                  a download's resume record (Download.h): runtime.zip.resume,
//                                  runtime.patch.resume, client_<name>.jar.part.resume
//   <jar>.part                     a client jar's download or patch, before it replaces the jar
//   <file>.sha256-record           a file's digest record (FileDigests.h): client_<name>.jar.sha256-record
//   <file>.XXXXXX                  the temporary file of an atomic replacement (Posix.h)
//                                  (mkstemp's six letters and digits)
//   client_<name>.jar.class-cache-*  the class cache's record, cache and temporary files, named
//                                  in ClassCache.h (its own rule of which are left over)
#pragma once

#include <string>

// The launcher's own files.
inline constexpr char LOG_FILE[] = "launcher.log", PREVIOUS_LOG_FILE[] = "launcher.log.1", LOCK_FILE[] = "launcher.lock";
// Decimal digits and a line end.
inline constexpr char ACCEPTED_SERIAL_FILE[] = "manifest-serial";
// One JSON object: the document's bytes and the roots that sign the next.
inline constexpr char KEYS_RECORD_FILE[] = "keys-document";
// The runtime's archive and its hash file.
inline constexpr char RUNTIME_ARCHIVE[] = "runtime.zip", RUNTIME_HASH_FILE[] = "hash";
// A runtime patch while it is applied, and the name beside which the files
// it makes are made (temporary files, createTemporary in Posix.h).
inline constexpr char RUNTIME_PATCH[] = "runtime.patch", RUNTIME_PATCH_STAGING[] = "runtime.entry";
// The runtime archive's one top folder, and with it the runtime's folder.
inline constexpr char RUNTIME_FOLDER[] = "runtime";

// The endings of a jar's name and of the files that go beside another.
inline constexpr char JAR_SUFFIX[] = ".jar", PARTIAL_SUFFIX[] = ".part", RESUME_SUFFIX[] = ".resume",
                      DIGEST_RECORD_SUFFIX[] = ".sha256-record";

// The current user's data folder: the platform's application-support
// folder (platform::ApplicationSupportFolder, made when missing) + "/Morv
// Radiza", without a trailing "/". The folder itself is not made here.
std::string userDataFolder();

// `folder` + "/" + `name`.
std::string pathIn(const std::string& folder, const std::string& name);

// Where the runtime of the entry named `name` lives below `dataFolder`.
struct RuntimeLayout {
  std::string archive;        // dataFolder + "/runtime.zip"
  std::string patch;          // dataFolder + "/runtime.patch"
  std::string patchStaging;   // dataFolder + "/runtime.entry", beside which a patch makes its files
  std::string unpackFolder;   // dataFolder + "/" + name
  std::string runtimeFolder;  // unpackFolder + "/runtime"
  std::string hashFile;       // runtimeFolder + "/hash"
};
RuntimeLayout runtimeLayout(const std::string& dataFolder, const std::string& name);

// The file name of the Java runtime's library that exports the JNI
// invocation API, in a runtime for the platform named `platformName`:
// "libjvm.so" for linux64, "libjli.dylib" for osx64; null for a name no
// launcher is built for. A launcher loads the first file or symbolic link of
// that name that a depth-first walk below its runtimeFolder meets.
const char* jvmLibraryName(const std::string& platformName);

// The client jar name: "client_" + name with ASCII capitals lowered and
// blanks turned into "_" + ".jar". "Low Memory" gives client_low_memory.jar.
std::string clientJarName(const std::string& clientName);

// A client name comes from the server; its jar name must name a file
// directly in the data folder: no "/" and no NUL byte.
bool isSafeJarName(const std::string& jarName);

// Whether `name` is a jar's name (ends in ".jar").
bool isJarName(const std::string& name);

// The files that go beside another: `path` + ".resume", + ".part",
// + ".sha256-record".
std::string resumeRecordPath(const std::string& path);
std::string partialJarPath(const std::string& jarPath);
std::string digestRecordPath(const std::string& file);

// The file that `name` is the resume record, or the digest record, of
// (`name` without its suffix); "" when `name` is none.
std::string fileOfResumeRecord(const std::string& name);
std::string fileOfDigestRecord(const std::string& name);

// mkstemp's template for a temporary file beside `path`: `path` + ".XXXXXX".
std::string temporaryPattern(const std::string& path);
// The name whose temporary `name` is ("<base>.XXXXXX" as mkstemp makes it
// from temporaryPattern: six letters and digits), or "" when `name` has not
// that form.
std::string temporaryBase(const std::string& name);
