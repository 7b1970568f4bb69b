/*
 * Checks the two command-line readers against tables. Each row pairs the arguments with the result
 * they must give, and a loop feeds it to the reader under a trace of the row's name. The EXPECT
 * checks let the remaining rows run after a mismatch.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace {

// The expected side mirrors the fields of ClientRequest, so a row also states which options its
// arguments must leave at their defaults.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  bool automaticClientChoice;
  std::string targetClient;
  bool lowMemClient;
  bool testClient;
};

TEST(CommandLine, ReadsEachOptionAsTheLauncherDocumentsIt) {
  // In the row with two names, "A" is stored at index 0 and replaced by "B" at index 2; the
  // "-client" at index 4 has nothing after it, so "B" stays.
  const Case cases[] = {
      {"no arguments", {}, true, "", false, false},
      {"-c asks for the chooser", {"-c"}, false, "", false, false},
      {"-C does the same", {"-C"}, false, "", false, false},
      {"-client takes the next argument", {"-client", "Standard"}, true, "Standard", false, false},
      {"-client as the last argument does nothing", {"-client"}, true, "", false, false},
      {"-client name is read as an option too", {"-client", "-lowmem"}, true, "-lowmem", true, false},
      {"-client -test sets the flag", {"-client", "-test"}, true, "-test", false, true},
      {"the last -client with a name wins", {"-client", "A", "-client", "B", "-client"}, true, "B", false, false},
      {"flags together", {"-lowmem", "-test"}, true, "", true, true},
      {"comparisons are exact", {"-LOWMEM", "--test", "-c ", "c", "-Client", "x"}, true, "", false, false},
      {"unknown arguments are ignored", {"-foo", "bar", "-c"}, false, "", false, false},
      {"a name with blanks and UTF-8 stays as given", {"-client", "Low Memory \xC3\xA9"}, true, "Low Memory \xC3\xA9",
       false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const ClientRequest options = parseCommandLine(row.arguments);
    EXPECT_EQ(options.automaticClientChoice, row.automaticClientChoice);
    EXPECT_EQ(options.targetClient, row.targetClient);
    EXPECT_EQ(options.lowMemClient, row.lowMemClient);
    EXPECT_EQ(options.testClient, row.testClient);
  }
}

TEST(CommandLine, SingleConnectionIsAskedForByItsExactName) {
  // The client-name row is true because asksForSingleConnection looks at each argument alone and
  // gives "-client" no special meaning.
  const struct {
    const char* row;
    std::vector<std::string> arguments;
    bool single;
  } rows[] = {
      {"no arguments", {}, false},
      {"alone", {"-single-connection"}, true},
      {"among others", {"-c", "-single-connection", "-lowmem"}, true},
      {"as a client's name too", {"-client", "-single-connection"}, true},
      {"other spellings", {"--single-connection", "-single_connection", "-Single-Connection", "-single"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    EXPECT_EQ(asksForSingleConnection(row.arguments), row.single);
  }
}

}  // namespace
