/*
 * Holds the runtime archive check to its rules with small zips built entry by entry, one real
 * archive and files that are no usable archive. A table row goes through three steps: its items
 * are written as a zip in a temporary folder, checkRuntimeArchive reads that zip back, and the
 * resulting status is compared with the row's reason. The order of items matters throughout,
 * because the check walks the entries in archive order and stops at the first one it refuses.
 * Table reasons are matched by their beginning, those of unreadable archives in full.
 */
#include "RuntimeArchive.h"

#include "TempDir.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fixture::zipFile;
using fixture::zipFolder;
using fixture::ZipItem;
using fixture::zipLink;

// The folders of a runtime as zip -r records them, with `more` after them.
std::vector<ZipItem> runtimeWith(std::vector<ZipItem> more) {
  // Folders come before the file in them, since the check refuses a file whose folder has had no
  // entry yet. No JVM library is among these items, so runtimeWith({}) fails for linux64 and
  // passes for win64.
  std::vector<ZipItem> items = {zipFolder("runtime/"), zipFolder("runtime/bin/"), zipFolder("runtime/lib/"),
                                zipFolder("runtime/lib/server/"), zipFile("runtime/bin/java", "#!", 0755)};
  // Appended last, so that added files and links find runtime/lib/ and runtime/lib/server/ already
  // made.
  items.insert(items.end(), more.begin(), more.end());
  return items;
}

// The check compares only the last part of the name with the library's name, so three bytes of
// content are enough.
const ZipItem kLinuxLibrary = zipFile("runtime/lib/server/libjvm.so", "ELF");

struct LayoutRow {
  const char* name;
  std::vector<ZipItem> items;
  // Decides which library name is required: libjvm.so for linux64, libjli.dylib for osx64, none
  // for win64.
  const char* platform;
  const char* reason;  // "" when the archive is one launchers can use
};

// What a launcher of the platform meets once the archive is unpacked into
// its platform folder: the runtime below "runtime/", its JVM library where
// the launcher looks, and nothing the extraction refuses.
TEST(RuntimeArchive, TakesOnlyWhatALauncherOfThePlatformCanUse) {
  // Link targets are judged by their depth below runtime/. The link runtime/lib/cacerts has three
  // parts and so lies one folder deep: the two steps up in "../../etc/ssl/cacerts" leave runtime/.
  // The macOS link lies two folders deep and climbs one, so it stays inside. Rows that put
  // kLinuxLibrary before a bad entry show that finding the library does not excuse what follows
  // it.
  const LayoutRow rows[] = {
      {"a linux64 runtime", runtimeWith({kLinuxLibrary}), "linux64", ""},
      {"a macOS runtime, its library also reached by a link inside",
       {zipFolder("runtime/Contents/Home/lib/"), zipFile("runtime/Contents/Home/lib/libjli.dylib", "Mach-O"),
        zipFolder("runtime/Contents/MacOS/"), zipLink("runtime/Contents/MacOS/libjli.dylib", "../Home/lib/libjli.dylib")},
       "osx64",
       ""},
      {"the library elsewhere below runtime/, where the launcher's search finds it too",
       {zipFolder("runtime/jre/lib/amd64/server/"), zipFile("runtime/jre/lib/amd64/server/libjvm.so", "ELF")},
       "linux64",
       ""},
      {"a platform no launcher takes: no library required", runtimeWith({}), "win64", ""},
      {"another top folder",
       {zipFolder("jdk-17/"), zipFolder("jdk-17/lib/server/"), zipFile("jdk-17/lib/server/libjvm.so", "ELF")},
       "linux64",
       "its entry 'jdk-17/' is not below the archive's one top folder runtime/, where launchers look for the runtime"},
      {"no top folder",
       {zipFolder("lib/server/"), zipFile("lib/server/libjvm.so", "ELF")},
       "linux64",
       "its entry 'lib/server/' is not below the archive's one top folder runtime/, where launchers look for the "
       "runtime"},
      {"a file beside runtime/",
       runtimeWith({kLinuxLibrary, zipFile("README", "hello")}),
       "linux64",
       "its entry 'README' is not below the archive's one top folder runtime/, where launchers look for the runtime"},
      {"runtime as a file", {zipFile("runtime", "x")}, "linux64", "its entry 'runtime' is not below"},
      {"no JVM library",
       runtimeWith({}),
       "linux64",
       "it holds no libjvm.so below runtime/: a linux64 launcher finds no Java VM to load"},
      {"the other platform's library", runtimeWith({kLinuxLibrary}), "osx64", "it holds no libjli.dylib below runtime/"},
      {"a folder of the library's name", runtimeWith({zipFolder("runtime/lib/libjvm.so/")}), "linux64",
       "it holds no libjvm.so"},
      {"a name leaving the folder",
       runtimeWith({kLinuxLibrary, zipFile("runtime/../evil", "x")}),
       "linux64",
       "its entry 'runtime/../evil' would be unpacked outside its folder"},
      {"a link out of runtime/",
       runtimeWith({kLinuxLibrary, zipLink("runtime/lib/cacerts", "../../etc/ssl/cacerts")}),
       "linux64",
       "its entry 'runtime/lib/cacerts' is a symbolic link to '../../etc/ssl/cacerts', outside runtime/"},
      {"an absolute link",
       runtimeWith({kLinuxLibrary, zipLink("runtime/lib/cacerts", "/etc/ssl/cacerts")}),
       "linux64",
       "its entry 'runtime/lib/cacerts' is a symbolic link to '/etc/ssl/cacerts', outside runtime/"},
      {"the library as a link out",
       runtimeWith({zipLink("runtime/lib/server/libjvm.so", "../../../libjvm.so")}),
       "linux64",
       "its entry 'runtime/lib/server/libjvm.so' is a symbolic link to '../../../libjvm.so', outside runtime/"},
      {"an entry below a link of the archive",
       runtimeWith({kLinuxLibrary, zipLink("runtime/conf", "lib"), zipFile("runtime/conf/security", "x")}),
       "linux64",
       "its entry 'runtime/conf/security' lies below the symbolic link 'runtime/conf', through which nothing is "
       "unpacked"},
      {"a link replaced by a file, then a file beside it",
       runtimeWith({kLinuxLibrary, zipLink("runtime/lib/x", "server"), zipFile("runtime/lib/x", "x")}),
       "linux64",
       ""},
      {"files without folder entries (zip -D)",
       {zipFile("runtime/lib/server/libjvm.so", "ELF")},
       "linux64",
       "its entry 'runtime/lib/server/libjvm.so' comes before any entry of its folder 'runtime/lib/server/': "
       "launchers unpack into folders the archive has made already (zip makes them unless told -D)"},
      {"a file where the archive made a folder",
       runtimeWith({kLinuxLibrary, zipFile("runtime/lib/server", "x")}),
       "linux64",
       "its entry 'runtime/lib/server' has the name of a folder the archive made before"},
  };
  fixture::TempDir temp;
  // All rows share this path, so each zip has to be written and checked before the next row's
  // turn.
  const std::string zip = temp / "runtime.zip";
  for (const LayoutRow& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::writeZip(zip, row.items);
    const Status checked = checkRuntimeArchive(zip, row.platform);
    // An empty reason would match the beginning of any text, so success needs a branch of its own.
    if (std::string(row.reason).empty()) {
      EXPECT_TRUE(checked.ok()) << checked.reason();
    } else {
      EXPECT_FALSE(checked.ok());
      // With a start position of 0, rfind can match only at the very beginning and gives npos
      // otherwise. A row may therefore quote just the first part of a reason, as "runtime as a
      // file" does.
      EXPECT_EQ(checked.reason().rfind(row.reason, 0), 0u) << checked.reason();
    }
  }
}

// The runtime archive that the build makes from the JDK (zip -r of a jlink
// image, links kept) is what launchers run.
TEST(RuntimeArchive, TakesTheRuntimeTheBuildMakes) {
  // This archive is not written by the test, so it must have been built before the test runs.
  const Status checked = checkRuntimeArchive(MORV_RUNTIME_ZIP, "linux64");
  EXPECT_TRUE(checked.ok()) << checked.reason();
}

// The first two reasons come from listing the entries and are passed on unchanged. The empty
// archive lists without error, gives the loop nothing to refuse, and fails only at the final
// question whether the library was found.
TEST(RuntimeArchive, NamesWhatCannotBeRead) {
  fixture::TempDir temp;
  fixture::writeFile(temp / "text.zip", "no archive at all");
  fixture::writeZip(temp / "empty.zip", {});
  // The reasons contain the temporary folder's path, known only at run time, so these rows own
  // strings where LayoutRow can point at literals.
  const struct {
    std::string path;
    std::string reason;
  } rows[] = {
      {temp / "missing.zip", "Can not open file '" + temp / "missing.zip" + "': No such file or directory."},
      {temp / "text.zip", "'" + temp / "text.zip" + "' is not a zip archive."},
      {temp / "empty.zip", "it holds no libjvm.so below runtime/: a linux64 launcher finds no Java VM to load"},
  };
  for (const auto& row : rows) {
    const Status checked = checkRuntimeArchive(row.path, "linux64");
    EXPECT_FALSE(checked.ok()) << row.path;
    // Compared whole, which also pins down the quoted path and the system's error text.
    EXPECT_EQ(checked.reason(), row.reason);
  }
}

}  // namespace
