/*
 * Exercises LauncherSettings through its public fields, the text of real INI files and the
 * messages it prints. One helper flattens a record into a single line of text, so a test can
 * compare whole records or look up one field; two others build records with opposite flags, so a
 * load that leaves a field alone shows up. The file tests share a fixture that owns a temporary
 * folder and one settings path: they write text there and load it, or save there and read the
 * bytes back. LoadIni and SaveIni both append to jvmParams, so the expected lists depend on how
 * many calls came before.
 */
#include "LauncherSettings.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>

namespace {

using fixture::TempDir;
using Texts = std::vector<std::string>;

// Every field of the record as one text, so that "unchanged" and "equal"
// compare all of them and a failure shows which differ.
std::string dump(const LauncherSettings& s) {
  std::ostringstream out;
  out << "debugMode=" << s.debugMode << " verboseJni=" << s.verboseJni << " verboseGC=" << s.verboseGC
      << " verboseClass=" << s.verboseClass << " overrideDefaultJavaPath=" << s.overrideDefaultJavaPath
      << " cleanLogsOnStart=" << s.cleanLogsOnStart << " initialHeap=" << s.initialHeap
      << " maxHeapSize=" << s.maxHeapSize << " javaPath=" << s.javaPath
      << " saveCleanLogsOnStart=" << s.saveCleanLogsOnStart << " jvmParams=[";
  // The angle brackets keep empty entries visible: {"", "-Da"} prints as [<><-Da>], while a record
  // without options prints as [].
  for (const auto& param : s.jvmParams) out << "<" << param << ">";
  out << "]";
  return out.str();
}

// A record whose every field differs from the defaults and from what a
// loaded file gives when it lacks the key.
LauncherSettings customised() {
  LauncherSettings settings;
  settings.debugMode = 1;
  settings.verboseJni = 1;
  settings.verboseGC = 1;
  settings.verboseClass = 1;
  settings.overrideDefaultJavaPath = 1;
  // The constructor gives 1 here as well, but a load without the key gives 0, so this value shows
  // whether LoadIni wrote the field.
  settings.cleanLogsOnStart = 1;
  settings.initialHeap = "1g";
  settings.maxHeapSize = "4g";
  settings.javaPath = "/opt/java";
  settings.jvmParams = {"-Xss2m"};
  return settings;
}

// The opposite: every flag 0, texts that no load gives.
LauncherSettings cleared() {
  LauncherSettings settings;
  settings.cleanLogsOnStart = 0;
  // No row of the key table expects "unset", so a text field that LoadIni skipped cannot match by
  // chance, not even where the expected value is the default "512m" or an empty text.
  settings.initialHeap = settings.maxHeapSize = settings.javaPath = "unset";
  return settings;
}

TEST(LauncherSettingsTest, StartsWithTheDefaults) {
  const LauncherSettings settings;
  EXPECT_EQ(dump(settings),
            "debugMode=0 verboseJni=0 verboseGC=0 verboseClass=0 overrideDefaultJavaPath=0 cleanLogsOnStart=1 "
            "initialHeap=512m maxHeapSize=2048m javaPath= saveCleanLogsOnStart=0 jvmParams=[]");
}

// The rows pin down how getline treats blanks: one inside or in front ends a piece, even an empty
// one, while one at the end adds nothing. So " " gives one empty piece and two blanks give two.
TEST(LauncherSettingsTest, AddJVMArgsSplitsAtEachBlank) {
  const struct {
    const char* name;
    std::string args;
    Texts expected;
  } cases[] = {
      {"empty text", "", {}},
      {"one option", "-Xmx1g", {"-Xmx1g"}},
      {"three options", "-Xmx1g -Xss2m -Dx=y", {"-Xmx1g", "-Xss2m", "-Dx=y"}},
      {"two blanks give an empty piece", "-Xmx1g  -Dx=y", {"-Xmx1g", "", "-Dx=y"}},
      {"leading blank", " -Da", {"", "-Da"}},
      {"trailing blank gives no empty piece", "-Da ", {"-Da"}},
      {"a lone blank", " ", {""}},
      {"two lone blanks", "  ", {"", ""}},
      {"tabs and line breaks do not separate", "-Da\t-Db\n-Dc", {"-Da\t-Db\n-Dc"}},
      {"pieces are not trimmed", "-Da\t -Db", {"-Da\t", "-Db"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LauncherSettings settings;
    // Starting with an entry proves that the pieces go behind what is there and that nothing is
    // replaced, also for the empty text, which must leave just "first".
    settings.jvmParams = {"first"};
    settings.AddJVMArgs(row.args);
    Texts expected = {"first"};
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    EXPECT_EQ(settings.jvmParams, expected);
  }
}

// Repeated options are kept: "-Da" from the second call stands beside the one from the first.
TEST(LauncherSettingsTest, AddJVMArgsAppendsOnEveryCall) {
  LauncherSettings settings;
  settings.AddJVMArgs("-Da -Db");
  settings.AddJVMArgs("-Da");
  EXPECT_EQ(settings.jvmParams, (Texts{"-Da", "-Db", "-Da"}));
}

// The member order matters, because file is built from temp and members are initialised in the
// order of their declaration. GoogleTest builds a new fixture object for each test, so tests share
// no settings file.
class LoadIniTest : public ::testing::Test {
 protected:
  // Loads `text` as a settings file into `settings`; returns LoadIni's result.
  bool load(LauncherSettings& settings, const std::string& text) {
    fixture::writeFile(file, text);
    return settings.LoadIni(file);
  }

  TempDir temp;
  std::string file = temp / "settings.ini";
};

// Each row loads a file and reads one field back.
TEST_F(LoadIniTest, ReadsEachKeyInItsValueForm) {
  const struct {
    const char* name;
    std::string ini;
    std::string field;
    std::string expected;
  } cases[] = {
      {"boolean 1", "[Runtime]\nOverrideDefaultJavaPath=1\n", "overrideDefaultJavaPath", "1"},
      {"boolean true", "[Runtime]\nOverrideDefaultJavaPath=true\n", "overrideDefaultJavaPath", "1"},
      {"boolean false", "[Runtime]\nOverrideDefaultJavaPath=false\n", "overrideDefaultJavaPath", "0"},
      {"boolean yes is unreadable", "[Runtime]\nOverrideDefaultJavaPath=yes\n", "overrideDefaultJavaPath", "0"},
      {"boolean TRUE is unreadable", "[Runtime]\nOverrideDefaultJavaPath=TRUE\n", "overrideDefaultJavaPath", "0"},
      {"boolean 2 is unreadable", "[Runtime]\nOverrideDefaultJavaPath=2\n", "overrideDefaultJavaPath", "0"},
      {"boolean with trailing text", "[Runtime]\nOverrideDefaultJavaPath=true!\n", "overrideDefaultJavaPath", "0"},
      {"blanks are trimmed", "  [ Runtime ]  \n  OverrideDefaultJavaPath  =  true  \n", "overrideDefaultJavaPath",
       "1"},
      {"clean logs true", "[Utility]\nCleanLogsOnStart=true\n", "cleanLogsOnStart", "1"},
      {"clean logs missing", "[Utility]\nOther=1\n", "cleanLogsOnStart", "0"},
      {"integer 1", "[Debug]\nVerboseGC=1\n", "verboseGC", "1"},
      {"integer 3 keeps the lowest bit", "[Debug]\nVerboseGC=3\n", "verboseGC", "1"},
      {"integer 2 keeps the lowest bit", "[Debug]\nVerboseGC=2\n", "verboseGC", "0"},
      {"integer -1", "[Debug]\nVerboseGC=-1\n", "verboseGC", "1"},
      {"integer true is unreadable", "[Debug]\nVerboseGC=true\n", "verboseGC", "0"},
      {"integer 1.0 is unreadable", "[Debug]\nVerboseGC=1.0\n", "verboseGC", "0"},
      {"integer empty is unreadable", "[Debug]\nVerboseGC=\n", "verboseGC", "0"},
      {"debug mode", "[Debug]\nDebugMode=1\n", "debugMode", "1"},
      {"verbose JNI", "[Debug]\nVerboseJni=1\n", "verboseJni", "1"},
      {"verbose class", "[Debug]\nVerboseClass=1\n", "verboseClass", "1"},
      {"java path", "[Runtime]\nJavaPath=/usr/lib/jvm/x\n", "javaPath", "/usr/lib/jvm/x"},
      {"text after the first =", "[Memory]\nInitialHeap=a=b\n", "initialHeap", "a=b"},
      {"empty text value", "[Memory]\nInitialHeap=\n", "initialHeap", ""},
      {"max heap", "[Memory]\nMaxHeapSize=8g\n", "maxHeapSize", "8g"},
      {"missing heap takes the default", "[Memory]\nMaxHeapSize=8g\n", "initialHeap", "512m"},
      {"comments and blank lines", "; c\n\n# d\n[Memory]\n; InitialHeap=3g\nInitialHeap=1m\n", "initialHeap", "1m"},
      {"keys are case sensitive", "[memory]\ninitialheap=1m\n", "initialHeap", "512m"},
  };
  for (const auto& row : cases) {
    // Both starting records are needed: a row that expects 0 would pass on cleared() even if
    // LoadIni never wrote the flag, and one that expects 1 would pass on customised().
    SCOPED_TRACE(row.name);
    // The value loaded must not depend on what the field held before.
    for (LauncherSettings settings : {customised(), cleared()}) {
      ASSERT_TRUE(load(settings, row.ini));
      // The added blank lets the first field, debugMode, be found like the others. The blank after
      // the value makes the match exact: "initialHeap=1m " does not match a longer value, and
      // "initialHeap= " stands for an empty one. jvmParams comes last with no blank behind it, so
      // this lookup does not suit it.
      const std::string all = " " + dump(settings);
      EXPECT_NE(all.find(" " + row.field + "=" + row.expected + " "), std::string::npos) << all;
    }
  }
}

// An empty file parses without error, so this is a successful load. Two fields keep their
// contents: jvmParams, which LoadIni only appends to, and saveCleanLogsOnStart, which it does not
// touch. cleanLogsOnStart drops to 0 although the constructor sets 1.
TEST_F(LoadIniTest, AFileWithoutKeysResetsEveryFieldToItsLoadDefault) {
  LauncherSettings settings = customised();
  ASSERT_TRUE(load(settings, ""));
  EXPECT_EQ(dump(settings),
            "debugMode=0 verboseJni=0 verboseGC=0 verboseClass=0 overrideDefaultJavaPath=0 cleanLogsOnStart=0 "
            "initialHeap=512m maxHeapSize=2048m javaPath= saveCleanLogsOnStart=0 jvmParams=[<-Xss2m>]");
}

TEST_F(LoadIniTest, AppendsTheVMParamsValuesInFileOrderOnEveryLoad) {
  LauncherSettings settings;
  settings.jvmParams = {"-Xss2m"};
  // The keys are out of alphabetical order and only one has the form SaveIni writes, which shows
  // that names are ignored and file order counts. The empty value of "a" still becomes an entry,
  // and the section behind VMParams must add none.
  const std::string ini = "[VMParams]\nz=-Dfirst=1\na=\nJvmParam0=-Xmx1g\n[Memory]\nInitialHeap=1m\n";
  ASSERT_TRUE(load(settings, ini));
  EXPECT_EQ(settings.jvmParams, (Texts{"-Xss2m", "-Dfirst=1", "", "-Xmx1g"}));
  // Loads the file that load() left in place. The three values are appended again, so the list
  // grows from four entries to seven.
  ASSERT_TRUE(settings.LoadIni(file));
  EXPECT_EQ(settings.jvmParams, (Texts{"-Xss2m", "-Dfirst=1", "", "-Xmx1g", "-Dfirst=1", "", "-Xmx1g"}));
}

// LoadIni parses into a local tree before it assigns any field, so even a file with a good part
// before the error leaves the record alone: in the repeated section row, InitialHeap=1m is read
// first, yet initialHeap stays "1g".
TEST_F(LoadIniTest, AFileThatCannotBeReadChangesNothing) {
  const struct {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no file
  } cases[] = {
      {"missing file", std::nullopt},
      {"unmatched bracket", std::string("[Memory\nInitialHeap=1m\n")},
      {"repeated key", std::string("[VMParams]\na=-Da\na=-Db\n")},
      {"repeated section", std::string("[Memory]\nInitialHeap=1m\n[Memory]\nMaxHeapSize=1g\n")},
      {"line without =", std::string("[Memory]\nInitialHeap\n")},
      {"line without key", std::string("[Memory]\n=1m\n")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row wrote, so a row without text really has no file. The result is
    // ignored because there may be nothing to remove.
    std::remove(file.c_str());
    if (row.ini) fixture::writeFile(file, *row.ini);
    LauncherSettings settings = customised();
    const std::string before = dump(settings);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(settings.LoadIni(file));
    const std::string out = testing::internal::GetCapturedStdout();

    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    // The first line break must be the last character, which means exactly one line. For empty
    // output both sides would be npos and compare equal; the prefix check above excludes that
    // case.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_NE(out.find("settings.ini"), std::string::npos) << out;
    EXPECT_EQ(dump(settings), before);
  }
}

// Adds nothing to the load fixture; it gives the save tests their own suite name while they use
// the same temp and file.
class SaveIniTest : public LoadIniTest {};

TEST_F(SaveIniTest, WritesAFreshRecordWithoutUtilityOrDebug) {
  LauncherSettings settings;
  // Set so that the missing Debug section in the expected text shows that SaveIni leaves these
  // flags out even when they are 1.
  settings.debugMode = settings.verboseGC = 1;
  ASSERT_TRUE(settings.SaveIni(file));
  EXPECT_EQ(fixture::readFile(file),
            "[Runtime]\n"
            "OverrideDefaultJavaPath=false\n"
            "JavaPath=\n"
            "[Memory]\n"
            "InitialHeap=512m\n"
            "MaxHeapSize=2048m\n"
            "[VMParams]\n"
            "JvmParam0=-XX:+AggressiveOpts\n");
}

TEST_F(SaveIniTest, AppendsAggressiveOptsToTheRecordOnEverySave) {
  LauncherSettings settings;
  settings.overrideDefaultJavaPath = 1;
  settings.javaPath = "/opt/java 17";
  settings.saveCleanLogsOnStart = true;
  // Differs from the constructor's 1, so "CleanLogsOnStart=false" in the file must come from the
  // field.
  settings.cleanLogsOnStart = 0;
  settings.jvmParams = {"-Xss2m"};

  ASSERT_TRUE(settings.SaveIni(file));
  EXPECT_EQ(settings.jvmParams, (Texts{"-Xss2m", "-XX:+AggressiveOpts"}));
  EXPECT_EQ(fixture::readFile(file),
            "[Runtime]\n"
            "OverrideDefaultJavaPath=true\n"
            "JavaPath=/opt/java 17\n"
            "[Memory]\n"
            "InitialHeap=512m\n"
            "MaxHeapSize=2048m\n"
            "[Utility]\n"
            "CleanLogsOnStart=false\n"
            "[VMParams]\n"
            "JvmParam0=-Xss2m\n"
            "JvmParam1=-XX:+AggressiveOpts\n");

  // The second save finds two entries and adds a third. The key number is the index in jvmParams,
  // so the repeated option gets its own key, JvmParam2, and does not clash with JvmParam1.
  ASSERT_TRUE(settings.SaveIni(file));
  EXPECT_EQ(settings.jvmParams, (Texts{"-Xss2m", "-XX:+AggressiveOpts", "-XX:+AggressiveOpts"}));
  const std::string again = fixture::readFile(file);
  EXPECT_NE(again.find("JvmParam1=-XX:+AggressiveOpts\nJvmParam2=-XX:+AggressiveOpts\n"), std::string::npos)
      << again;
}

TEST_F(SaveIniTest, ASavedFileLoadsBackWithoutTheDebugFlags) {
  LauncherSettings saved = customised();
  saved.saveCleanLogsOnStart = true;
  // An empty entry and one with an inner blank must survive the round trip: each entry is one INI
  // value and is not split at blanks when loaded.
  saved.jvmParams = {"-Xss2m", "", "-Dx=a b"};
  ASSERT_TRUE(saved.SaveIni(file));

  LauncherSettings loaded;
  ASSERT_TRUE(loaded.LoadIni(file));
  // Copied after the save on purpose: SaveIni has by then appended "-XX:+AggressiveOpts" to saved,
  // and the loaded record holds that entry too.
  LauncherSettings expected = saved;
  expected.debugMode = expected.verboseJni = expected.verboseGC = expected.verboseClass = 0;
  // The file has no key for this field, so the loaded record still has the constructor's false.
  expected.saveCleanLogsOnStart = false;
  EXPECT_EQ(dump(loaded), dump(expected));
}

TEST_F(SaveIniTest, AFileThatCannotBeWrittenIsReportedOnStandardError) {
  LauncherSettings settings;
  testing::internal::CaptureStderr();
  // The folder "missing" does not exist, so the file cannot be opened for writing; the last check
  // confirms that SaveIni does not create it.
  EXPECT_FALSE(settings.SaveIni(temp / "missing/settings.ini"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("settings.ini"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // The option is appended before the write is tried, so it stays in the record after a failed
  // save.
  EXPECT_EQ(settings.jvmParams, Texts{"-XX:+AggressiveOpts"});
  EXPECT_FALSE(fixture::exists(temp / "missing"));
}

}  // namespace
