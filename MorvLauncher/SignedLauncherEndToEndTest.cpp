// The real launcher binary of a deployment built with a publisher's keys
// (MANIFEST_PUBLIC_KEY), against a loopback update server: only manifests
// signed by one of those keys, fresh and pinning every file's SHA-256, ever
// lead to a download or a game. The build trusts two throw-away keys, as
// during a key rotation: the old one (MORV_TEST_SECRET_KEY) and the new one
// (MORV_TEST_NEW_SECRET_KEY). Manifests are signed by the publisher's tool
// (morv-manifest sign) and by the real minisign tool.
#include "ClientProvision.h"
#include "Crc.h"
#include "CrcForge.h"
#include "Deployment.h"
#include "EndToEnd.h"
#include "FixtureServer.h"
#include "Process.h"
#include "Sha256.h"
#include "TempDir.h"
#include "UtcTime.h"
#include "XDisplay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using e2e::hint;
using e2e::waitForMessageBox;
using fixture::FixtureServer;
using fixture::Process;
using fixture::Response;
using fixture::TempDir;
namespace x11 = fixture::x11;
using namespace std::chrono_literals;
using nlohmann::json;

// The message of every box that refuses a manifest; the reason differs and is passed separately to
// expectFailureBox.
std::string updateInformationFailed() { return "Failed to get update information. " + hint(); }

// Hashes the file as it is at the time of the call. A file that can't be read is recorded as a
// failure, but the caller still gets a string back and goes on.
std::string sha256Of(const std::string& path) {
  std::string hex;
  EXPECT_TRUE(fileSHA256(path, hex)) << path;
  return hex;
}

// Runs a tool to its end; its standard error when it fails.
void runTool(const std::vector<std::string>& argv) {
  // The ASSERT leaves only this function, so after a failed tool the caller goes on and usually
  // fails again on the missing output. The failure text reads argv[1], so callers pass at least
  // one argument after the program.
  Process tool(argv);
  const int status = tool.wait(60s);
  ASSERT_EQ(status, 0) << argv[0] << " " << argv[1] << ": " << tool.err();
}

// One update server, one data folder and one valid manifest for each test. A test edits the
// manifest, serves it with a signature, starts the launcher and looks at the box or exit status,
// the recorded game runs and the server's request counts. What a start leaves in the data folder
// stays for the next start of the same test.
class SignedWorld : public ::testing::Test {
 public:  // the table rows below act on it
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test meets the empty paths
    // and manifest.
    if (!x11::displayAvailable()) GTEST_SKIP() << "needs an X display (script/test provides Xvfb)";
    data = dataHome / "Morv Radiza";
    record = workFolder / "record.txt";
    serveFile("/files/runtime.zip", MORV_RUNTIME_ZIP);
    serveFile("/files/client_standard.jar", MORV_E2E_CLIENT_JAR);
    // A release the launcher accepts as it stands: digests come from the very files served and
    // expiry lies 30 * 86400 = 2592000 seconds ahead. Serial 3 leaves room for an older release
    // (2) and a newer one (4). The JVM arguments tell the game where to record its run and to exit
    // with 7, which the tests then expect as the launcher's own status.
    manifest = {
        {"meta",
         {{"mac-version", "1.0"},
          {"launch-hash", "h4sh"},
          {"serial", 3},
          {"expires", utcTimeText(std::time(nullptr) + 30 * 86400)}}},
        {"runtimes",
         {{{"name", "linux64"},
           {"url", server.url("/files/runtime.zip")},
           {"crc32", fileCRC(MORV_RUNTIME_ZIP)},
           {"sha256", sha256Of(MORV_RUNTIME_ZIP)}}}},
        {"clients",
         {{{"name", "Standard"},
           {"url", server.url("/files/client_standard.jar")},
           {"crc32", fileCRC(MORV_E2E_CLIENT_JAR)},
           {"sha256", sha256Of(MORV_E2E_CLIENT_JAR)}}}},
        {"jvmArgs", {{{"name", "Default"}, {"args", "-Dmorv.test.record=" + record + " -Dmorv.test.exit=7"}}}},
    };
  }

  // Setting a target again replaces its response, which is how tests swap a genuine file for a
  // forged one and back.
  void serveFile(const std::string& target, const std::string& path) {
    Response response;
    response.file = path;
    server.set(target, response);
  }

  // A file holding `content` with its CRC-32 forged to that of `original`:
  // the CRC check passes, the SHA-256 check must not.
  std::string forgedCopy(const std::string& original, const std::string& name) {
    const std::string path = workFolder / name;
    // fileCRC gives hexadecimal text, hence base 16, while the forging helper takes the number.
    const auto crc = static_cast<std::uint32_t>(std::stoul(fileCRC(original), nullptr, 16));
    // The added text makes the content differ from the original; withForgedCrc then brings the
    // checksum back to the wanted value. The check below proves that it did, as otherwise a
    // refusal might come from the CRC alone.
    fixture::writeFile(path, fixture::withForgedCrc(fixture::readFile(original) + "not the publisher's bytes", crc));
    EXPECT_EQ(fileCRC(path), fileCRC(original));
    return path;
  }

  // The signature file of `text` made by the publisher's tool with `secretKey`.
  std::string signWithTool(const std::string& text, const std::string& secretKey = MORV_TEST_SECRET_KEY) {
    // Every call reuses this name, so the signature is read back at once, before another call
    // overwrites it.
    const std::string file = workFolder / "manifest-to-sign.php";
    fixture::writeFile(file, text);
    runTool({MORV_MANIFEST_TOOL, "sign", file, "--secret-key", secretKey});
    return fixture::readFile(file + ".minisig");
  }

  // The same made by minisign itself; it signs whatever it is given, also
  // what the tool refuses to sign (expired, lacking digests).
  std::string signWithMinisign(const std::string& text) {
    const std::string file = workFolder / "manifest-for-minisign.php";
    fixture::writeFile(file, text);
    // -x names the signature file and -t sets the trusted comment, which minisign signs along with
    // the signature.
    runTool({"minisign", "-S", "-s", MORV_TEST_SECRET_KEY, "-m", file, "-x", file + ".minisig", "-t",
             "serial and time of a test release"});
    return fixture::readFile(file + ".minisig");
  }

  // Serves `text` as the manifest and `signature` beside it (none: 404).
  void serve(const std::string& text, const std::optional<std::string>& signature) {
    // The signature covers exact bytes, so `text` must be the same string that was signed. Entries
    // under /signatures/ from earlier calls stay as they are.
    server.setBody("/manifest.php", text);
    // The 404 is set explicitly, since a signature served earlier would otherwise still be there.
    if (signature) server.setBody("/manifest.php.minisig", *signature);
    else server.setBody("/manifest.php.minisig", "not here", 404);
  }

  // Serves `text` as the manifest and `signature` where the publisher's
  // tool puts it, under the name of the manifest's SHA-256, and `fixedName`
  // as manifest.php.minisig (what a cache may still hold from before).
  void serveSignedByDigest(const std::string& text, const std::string& signature, const std::string& fixedName) {
    server.setBody("/manifest.php", text);
    // The name depends on the manifest's bytes, so two different releases have their signatures at
    // different addresses and one can't hide the other.
    server.setBody("/signatures/" + sha256Hex(text) + ".minisig", signature);
    server.setBody("/manifest.php.minisig", fixedName);
  }

  // Every start in a test shares the same data home, so accepted serials, installed files and the
  // log carry over.
  std::unique_ptr<Process> start() {
    return e2e::startLauncher(dataHome.path(), server.url("/manifest.php"), workFolder.path());
  }

  // One message box with `message` and its reason (containing `reason`).
  void expectFailureBox(Process& launcher, const std::string& message, const std::string& reason) {
    e2e::expectFailureBox(launcher, data, message, reason);
  }

  // Lines add up over all starts of a test. A game run adds two, so the count after n runs is 2 *
  // n.
  std::vector<std::string> recorded() const { return e2e::recordedLines(record); }

  // Members are destroyed in reverse order, so the server goes before the folder that holds the
  // forged files it serves.
  TempDir dataHome;
  TempDir workFolder;
  FixtureServer server;
  std::string data;
  std::string record;
  // Kept as JSON so that a test can change one field. Keys are sorted, so dumping an unchanged
  // manifest twice gives the same bytes, and a signature made from one dump fits another.
  json manifest;
};

TEST_F(SignedWorld, BadManifestsEndWithTheUpdateBoxAndNeverReachTheGame) {
  // A key pair made during the run, which the launcher under test was not built with. Its id
  // differs each time, so the row below expects the reason only up to the id.
  std::string otherSecretKey = workFolder / "other.key";
  runTool({MORV_MANIFEST_TOOL, "keygen", "--public-key", workFolder / "other.pub", "--secret-key", otherSecretKey});

  const std::string url = server.url("/manifest.php");
  // serveIt runs later, in the loop, while `reason` is computed as the table is built. The digest
  // in the first reason is therefore that of the unedited manifest, which matches because the loop
  // restores it before each row.
  const struct Row {
    const char* name;
    std::function<void(SignedWorld&)> serveIt;
    std::string reason;
  } rows[] = {
      {"unsigned", [](SignedWorld& w) { w.serve(w.manifest.dump(), std::nullopt); },
       "the manifest is not signed: the server has no " + url + ".minisig (404), nor " +
           server.url("/signatures/" + sha256Hex(manifest.dump()) + ".minisig") + " (404)"},
      {"signed with another key",
       [&otherSecretKey](SignedWorld& w) { w.serve(w.manifest.dump(), w.signWithTool(w.manifest.dump(), otherSecretKey)); },
       "the manifest is signed with key id "},
      {"a byte of the manifest changed",
       [](SignedWorld& w) {
         std::string text = w.manifest.dump();
         // Signing comes before the edit. The replacement keeps the length and leaves valid JSON,
         // so only the signature can tell the two texts apart.
         const std::string signature = w.signWithTool(text);
         text.replace(text.find("h4sh"), 4, "h5sh");
         w.serve(text, signature);
       },
       "the manifest's signature does not match its content"},
      {"a byte of the trusted comment changed",
       [](SignedWorld& w) {
         const std::string text = w.manifest.dump();
         std::string signature = w.signWithTool(text);
         // Its own line: "untrusted comment: " holds the same words, unsigned.
         const auto comment = signature.find("\ntrusted comment: ");
         EXPECT_NE(comment, std::string::npos) << signature;
         // The 1 skips the line end and "trusted comment: " is 17 characters long, so 18 more
         // lands on the second character of the comment's text. Flipping its lowest bit gives
         // another character, such as 'd' for 'e', and leaves the manifest's own signature intact.
         signature[comment + 1 + 18] ^= 1;
         w.serve(text, signature);
       },
       "the trusted comment's signature does not match"},
      {"expired (signed by minisign)",
       [](SignedWorld& w) {
         // The signature is good in this row and the two after it, so the refusal has to come from
         // the manifest's content.
         w.manifest["meta"]["expires"] = "2020-01-31T00:00:00Z";
         w.serve(w.manifest.dump(), w.signWithMinisign(w.manifest.dump()));
       },
       "the manifest expired at 2020-01-31T00:00:00Z"},
      {"a client without sha256 (signed by minisign)",
       [](SignedWorld& w) {
         w.manifest["clients"][0].erase("sha256");
         w.serve(w.manifest.dump(), w.signWithMinisign(w.manifest.dump()));
       },
       "client 'Standard' has no sha256"},
      {"a runtime with a malformed sha256 (signed by minisign)",
       [](SignedWorld& w) {
         // Same digest value, but in capitals: "1a" becomes "1A". Only lower-case hex is accepted,
         // so this counts as malformed, not as a mismatch.
         std::string upper = w.manifest["runtimes"][0]["sha256"];
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         w.manifest["runtimes"][0]["sha256"] = upper;
         w.serve(w.manifest.dump(), w.signWithMinisign(w.manifest.dump()));
       },
       "runtime 'linux64' has a malformed sha256"},
  };
  const json good = manifest;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows edit the shared manifest in place; without this the expired date, for one, would carry
    // over into the rows that follow.
    manifest = good;
    row.serveIt(*this);
    auto launcher = start();
    expectFailureBox(*launcher, updateInformationFailed(), row.reason);
  }
  // These checks cover all rows together, since the server, record and data folder were shared by
  // every start.
  EXPECT_TRUE(recorded().empty()) << "no game ever started";
  EXPECT_EQ(server.requestCount("/files/runtime.zip"), 0);
  EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 0);
  EXPECT_FALSE(fixture::exists(data + "/manifest-serial")) << "no serial was accepted";
}

TEST_F(SignedWorld, FilesWhoseCrcMatchesButNotTheirSha256AreRefused) {
  {
    SCOPED_TRACE("the runtime");
    const std::string forged = forgedCopy(MORV_RUNTIME_ZIP, "forged-runtime.zip");
    serveFile("/files/runtime.zip", forged);
    // The manifest still pins the genuine digests; only the served file is forged. The second
    // block serves no manifest of its own and relies on this one.
    serve(manifest.dump(), signWithTool(manifest.dump()));
    auto launcher = start();
    expectFailureBox(*launcher, "Failed to update Java runtime. " + hint(),
                     "SHA-256 of " + data + "/runtime.zip is " + sha256Of(forged) + ", the manifest says " +
                         sha256Of(MORV_RUNTIME_ZIP));
    EXPECT_FALSE(fixture::exists(data + "/linux64")) << "nothing is unpacked";
    // The next start must get past the runtime to reach the client, so the genuine archive goes
    // back first.
    serveFile("/files/runtime.zip", MORV_RUNTIME_ZIP);
  }
  {
    SCOPED_TRACE("the client");
    const std::string forged = forgedCopy(MORV_E2E_CLIENT_JAR, "forged-client.jar");
    serveFile("/files/client_standard.jar", forged);
    auto launcher = start();
    // The digest is checked while the download still has its ".part" name, so a refused jar never
    // appears under the final name, and the partial file is removed too.
    expectFailureBox(*launcher, "Failed to update the client. " + hint(),
                     "SHA-256 of " + data + "/client_standard.jar.part is " + sha256Of(forged) +
                         ", the manifest says " + sha256Of(MORV_E2E_CLIENT_JAR));
    EXPECT_FALSE(fixture::exists(data + "/client_standard.jar"));
    EXPECT_FALSE(fixture::exists(data + "/client_standard.jar.part"));
  }
  EXPECT_TRUE(recorded().empty()) << "no game ever started";
}

// The blocks form one history and can't be reordered. Recorded lines after each start run 2, 4, 4,
// 6, 8, 8, and the stored serial runs 3, 3, 3, 3, 4, 4: a refused release changes neither.
TEST_F(SignedWorld, GoodReleaseRunsThenNeitherAnOlderOneNorAChangedJarIsTaken) {
  const std::string text = manifest.dump();
  serve(text, signWithMinisign(text));
  auto first = start();
  // Later blocks need this installation, so a failure here ends the test.
  ASSERT_EQ(first->wait(120s), 7) << first->err();
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(fixture::readFile(data + "/manifest-serial"), "3\n");
  EXPECT_EQ(fixture::readFile(data + "/linux64/runtime/hash"), fileCRC(MORV_RUNTIME_ZIP)) << "the hash file keeps the CRC";
  {
    // The start's first line names the manifest's URL and the keys its
    // signature must be made with, by the ids minisign gave them.
    const std::string log = fixture::readFile(data + "/launcher.log");
    const std::string startLine = log.substr(0, log.find('\n'));
    EXPECT_NE(startLine.find(", manifest " + server.url("/manifest.php") + ", key ids "), std::string::npos) << log;
    // Swaps the key path's last four characters for ".pub" to find the public key beside it. The
    // id is the rest of that file's first line after the fixed comment.
    for (const std::string secretKey : {MORV_TEST_SECRET_KEY, MORV_TEST_NEW_SECRET_KEY}) {
      const std::string publicKey = fixture::readFile(secretKey.substr(0, secretKey.size() - 4) + ".pub");
      const std::string comment = "untrusted comment: minisign public key ";
      ASSERT_EQ(publicKey.rfind(comment, 0), 0u) << publicKey;
      const std::string id = publicKey.substr(comment.size(), publicKey.find('\n') - comment.size());
      EXPECT_NE(startLine.find(" " + id), std::string::npos) << id << " in " << startLine;
    }
  }

  {
    SCOPED_TRACE("the same release again, signed by the publisher's tool: a warm start that downloads nothing");
    // The same bytes with a fresh signature: an equal serial is accepted, only a lower one is not.
    // Request counts run over the whole test, so 2 means one signature request per start, and 1
    // means the files came with the first start alone.
    serve(text, signWithTool(text));
    auto again = start();
    ASSERT_EQ(again->wait(60s), 7) << again->err();
    EXPECT_EQ(recorded().size(), 4u);
    EXPECT_EQ(server.requestCount("/manifest.php.minisig"), 2);
    EXPECT_EQ(server.requestCount("/files/runtime.zip"), 1);
    EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 1);
    EXPECT_TRUE(fixture::exists(data + "/client_standard.jar.sha256-record"));
  }
  {
    SCOPED_TRACE("an older release, properly signed, served again");
    json older = manifest;
    // The signature and digests are all good, so the serial is the only ground for refusal.
    older["meta"]["serial"] = 2;
    serve(older.dump(), signWithTool(older.dump()));
    auto rolledBack = start();
    expectFailureBox(*rolledBack, updateInformationFailed(),
                     "the manifest's serial 2 is lower than 3, the highest accepted before");
    EXPECT_EQ(recorded().size(), 4u);
    EXPECT_EQ(fixture::readFile(data + "/manifest-serial"), "3\n");
  }
  {
    SCOPED_TRACE("the installed jar replaced by one with the same CRC-32: fetched again");
    // Matching CRCs mean that only the SHA-256 can reveal the swap. The count going from 1 to 2
    // shows the new download.
    fixture::writeFile(data + "/client_standard.jar",
                       fixture::readFile(forgedCopy(MORV_E2E_CLIENT_JAR, "forged-client.jar")));
    // Puts release 3 back, as the server still offers the refused release 2.
    serve(text, signWithTool(text));
    auto repaired = start();
    ASSERT_EQ(repaired->wait(120s), 7) << repaired->err();
    EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 2);
    EXPECT_EQ(fixture::readFile(data + "/client_standard.jar"), fixture::readFile(MORV_E2E_CLIENT_JAR));
    EXPECT_EQ(recorded().size(), 6u);
  }
  {
    SCOPED_TRACE("a new release signed with the new key under its digest's name, while a cache holds the old "
                 "fixed-name signature");
    // Signs release 3, so it is a valid signature by a trusted key, but for other bytes than those
    // served next.
    const std::string staleSignature = signWithTool(text);
    json newer = manifest;
    newer["meta"]["serial"] = 4;
    serveSignedByDigest(newer.dump(), signWithTool(newer.dump(), MORV_TEST_NEW_SECRET_KEY), staleSignature);
    // Taken before the start, so the check below measures this start alone.
    const int fixedNameRequests = server.requestCount("/manifest.php.minisig");
    auto next = start();
    ASSERT_EQ(next->wait(60s), 7) << next->err();
    EXPECT_EQ(recorded().size(), 8u);
    EXPECT_EQ(fixture::readFile(data + "/manifest-serial"), "4\n");
    // The stale fixed-name signature comes beside the manifest, as at every
    // start, and is not taken: it does not sign these bytes.
    EXPECT_EQ(server.requestCount("/manifest.php.minisig"), fixedNameRequests + 1);
    const std::string log = fixture::readFile(data + "/launcher.log");
    // The log also holds earlier starts, but this digest was not served before, so the line can
    // only stem from this one.
    EXPECT_NE(log.find("signature " + server.url("/signatures/" + sha256Hex(newer.dump()) + ".minisig")),
              std::string::npos)
        << log;
  }
  {
    SCOPED_TRACE("the old key's release 3 again: one serial spans both keys");
    // Replaces both the manifest and the fixed-name signature. The signature fits again, so the
    // refusal rests on 3 being lower than 4, although another key signed release 4.
    serve(text, signWithTool(text));
    auto rolledBack = start();
    expectFailureBox(*rolledBack, updateInformationFailed(),
                     "the manifest's serial 3 is lower than 4, the highest accepted before");
    EXPECT_EQ(recorded().size(), 8u);
  }
}

}  // namespace
