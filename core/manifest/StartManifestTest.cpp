/*
 * Runs the signed, root-signed, unsigned and multi-server manifest fetches against small HTTP
 * servers, and judges each by its status and reason text, the log, the request counts and the
 * records left in the data folder. One fixture signs with the minisign program, which must be
 * runnable; the other makes its keys in the process. Both publish a fresh release with serial 4
 * before a test starts; a test then swaps what the server answers and fetches. The data folder,
 * the log and the request counts live as long as the test, so a later fetch in it meets what an
 * earlier one recorded.
 */
#include "StartManifest.h"

#include "DeploymentSettings.h"
#include "KeysDocument.h"
#include "FixtureServer.h"
#include "Minisign.h"
#include "Process.h"
#include "Sha256.h"
#include "SilentServer.h"
#include "SiteLayout.h"
#include "TempDir.h"
#include "UtcTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps the log in memory for the tests to search. The mutex covers appending only, because Record
// may be called while a fetch runs; the tests read or clear `lines` directly, so they must do it
// after the fetch has returned.
class RecordingLog : public EventLog {
 public:
  void Record(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(line);
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

// A publisher (key made by minisign) serving a signed release over HTTP.
class StartManifest : public ::testing::Test {
 protected:
  // Leaves a release signed and served under the fixed signature name only; nothing is served
  // under the digest name. The key is made with -W, without a password, so neither this call nor a
  // later signing stops at a prompt.
  void SetUp() override {
    run({"minisign", "-G", "-W", "-p", publisher / "key.pub", "-s", publisher / "key.sec"});
    const std::string pub = fixture::readFile(publisher / "key.pub");
    // key.pub has two lines, a comment and the key. What follows the first line break is the key
    // line, the form fetchSignedManifest takes; its trailing line break does no harm, since blanks
    // separate keys there.
    publicKey = pub.substr(pub.find('\n') + 1);
    // An acceptable manifest needs an expiry ahead of the clock and a digest for every file: 86400
    // seconds is one day from now, and 64 hex digits are the length of a SHA-256. The jar itself
    // is not fetched in these tests, so its digest need not belong to real bytes.
    text = json{{"meta", {{"mac-version", "1.0"}, {"serial", 4}, {"expires", utcTimeText(std::time(nullptr) + 86400)}}},
                {"clients", {{{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", "1"},
                              {"sha256", std::string(64, 'a')}}}}}
               .dump();
    fixture::writeFile(publisher / "manifest.php", text);
    // minisign writes the signature beside the file as manifest.php.minisig, which is read back
    // below. The text after -t is the trusted comment, covered by the signature, which the tests
    // look for in the log.
    run({"minisign", "-S", "-s", publisher / "key.sec", "-m", publisher / "manifest.php", "-t", "release 4"});
    server.setBody("/manifest.php", text);
    server.setBody("/manifest.php.minisig", fixture::readFile(publisher / "manifest.php.minisig"));
  }

  // Returns void because ASSERT_EQ leaves its function with a plain return. A failing tool
  // therefore ends this helper and marks the test failed, but does not by itself stop the caller.
  static void run(const std::vector<std::string>& arguments) {
    fixture::Process tool(arguments);
    ASSERT_EQ(tool.wait(30s), 0) << tool.err();
  }

  // Calls in one test share the data folder, so a second fetch is judged against the serial the
  // first one recorded. Serving a lower serial after a success is thus refused, an equal one is
  // not.
  Status fetch(json& manifest, const std::string& target = "/manifest.php") {
    return fetchSignedManifest(publicKey, server.url(target), data.path(), manifest, {}, HttpOptions{}, &log,
                               kQuickRetries);
  }

  // The signature of `bytes` as minisign makes it, with `comment`.
  std::string signatureOf(const std::string& bytes, const std::string& comment) {
    // Signs under a file name of its own, so that the manifest.php.minisig made in SetUp survives
    // and can still be served as the older release's signature.
    const std::string file = publisher / "other-manifest.php";
    fixture::writeFile(file, bytes);
    run({"minisign", "-S", "-s", publisher / "key.sec", "-m", file, "-t", comment});
    return fixture::readFile(file + ".minisig");
  }

  // Where the publisher's tool puts the signature of `bytes` beside /manifest.php.
  static std::string digestTarget(const std::string& bytes, const std::string& folder = "/") {
    // The name depends on every byte of the manifest, so it has to be worked out after the last
    // edit of the text. `folder` must end with a slash.
    return folder + "signatures/" + sha256Hex(bytes) + ".minisig";
  }

  // Looks for the text inside any line logged so far in the test. A line from an earlier fetch
  // matches as well, unless `lines` was cleared in between.
  bool logged(const std::string& text) const {
    for (const std::string& line : log.lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The first number is the count of tries: a server error that lasts is asked for three times, as
  // the expected request counts below show. The waits are a few milliseconds, to keep the failing
  // cases quick.
  static inline const RetryPolicy kQuickRetries{3, 10ms, 10ms, 0ms};

  fixture::TempDir publisher, data;
  fixture::FixtureServer server;
  RecordingLog log;
  // `text` holds the manifest's bytes as published. Changing it does not change what the server
  // sends: a test that edits it must call setBody again.
  std::string publicKey, text;
};

TEST_F(StartManifest, ASignedReleaseIsAcceptedRecordedAndLogged) {
  json manifest;
  const Status fetched = fetch(manifest);
  ASSERT_TRUE(fetched) << fetched.reason();
  EXPECT_EQ(manifest, json::parse(text));
  EXPECT_EQ(fixture::readFile(data / "manifest-serial"), "4\n");
  // A fatal check, because back() on an empty vector in the next line would be undefined
  // behaviour.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("serial 4, trusted comment \"release 4\""), std::string::npos);
  // Signed by hand beside the manifest: fetched with it, and since it signs
  // these very bytes, the digest-named one is not asked.
  EXPECT_EQ(server.requestCount("/manifest.php.minisig"), 1);
  EXPECT_EQ(server.requestCount(digestTarget(text)), 0);
  EXPECT_TRUE(logged("signature " + server.url("/manifest.php.minisig")));
}

TEST_F(StartManifest, TheSignatureNamedByTheManifestsDigestIsPreferredOverAStaleOne) {
  // A cache still holds the previous release's signature under the fixed
  // name; the new release's signature is named by the new bytes.
  const std::string previous = text;
  // dump() without an indent writes no space after the colon, so "serial":4 with its quotes is
  // exactly 10 characters. Only the digit changes, but that is enough to give the manifest another
  // digest and to make the signature of release 4 wrong for it.
  text.replace(text.find("\"serial\":4"), 10, "\"serial\":5");
  server.setBody("/manifest.php", text);
  server.setBody(digestTarget(text), signatureOf(text, "release 5"));
  server.setBody("/manifest.php.minisig", fixture::readFile(publisher / "manifest.php.minisig"));
  ASSERT_NE(previous, text);

  json manifest;
  const Status fetched = fetch(manifest);
  ASSERT_TRUE(fetched) << fetched.reason();
  EXPECT_EQ(manifest, json::parse(text));
  EXPECT_EQ(fixture::readFile(data / "manifest-serial"), "5\n");
  // The stale one came beside the manifest; it does not sign these bytes.
  EXPECT_EQ(server.requestCount("/manifest.php.minisig"), 1);
  EXPECT_EQ(server.requestCount(digestTarget(text)), 1);
  EXPECT_TRUE(logged("trusted comment \"release 5\", signature " + server.url(digestTarget(text))));
}

// Checks the folder rule first on plain strings, then through a real fetch. A slash inside a query
// or fragment must not count as part of the path: with ?channel=beta/2, cutting at the last slash
// of the whole URL would give a folder that does not exist.
TEST_F(StartManifest, TheSignaturesFolderIsTheManifestUrlsWithAnyQueryDropped) {
  const struct {
    const char* manifestUrl;
    const char* folder;
  } rows[] = {
      {"http://h/game/manifest.php", "http://h/game/"},
      {"http://h/game/manifest.php?channel=beta/2", "http://h/game/"},
      {"http://h/game/manifest.php#top/x", "http://h/game/"},
      {"https://h:8443/a/b/manifest.php?x=1#y", "https://h:8443/a/b/"},
      {"http://h/manifest.php", "http://h/"},
      {"http://h/game/", "http://h/game/"},
      {"http://h", "http://h/"},
      {"http://h?x=/y/z", "http://h/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifestUrl);
    EXPECT_EQ(site::folderUrl(row.manifestUrl), row.folder);
  }
  // The digest is the standard SHA-256 test value for "abc", so the expected URL is fixed
  // independently of the hashing code.
  EXPECT_EQ(site::urlOf("http://h/game/manifest.php?x=1", site::signaturePath(sha256Hex("abc"))),
            "http://h/game/signatures/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.minisig");

  // Served: a manifest below a folder, asked for with a query.
  server.setBody("/game/manifest.php", text);
  // A signature covers the bytes and not the URL they came from, so the one made in SetUp is just
  // as good for the copy below /game/.
  server.setBody(digestTarget(text, "/game/"), fixture::readFile(publisher / "manifest.php.minisig"));
  for (const char* target : {"/game/manifest.php", "/game/manifest.php?channel=beta/2"}) {
    SCOPED_TRACE(target);
    json manifest;
    const Status fetched = fetch(manifest, target);
    // The second round brings serial 4 when 4 is already on record: an equal serial is accepted,
    // otherwise no start could fetch the same release twice.
    ASSERT_TRUE(fetched) << fetched.reason();
    EXPECT_EQ(manifest, json::parse(text));
  }
  // Both URLs give the same bytes and the same folder, hence one digest name asked for twice. The
  // fixed names differ: the second is /game/manifest.php?channel=beta/2.minisig, so it does not
  // add to the count checked below.
  EXPECT_EQ(server.requestCount(digestTarget(text, "/game/")), 2);
  // The fixed name is the URL's own + ".minisig", query and all: asked
  // beside each manifest, and not there.
  EXPECT_EQ(server.requestCount("/game/manifest.php.minisig"), 1);
}

TEST_F(StartManifest, SignatureFilesThatDoNotComeEndWithTheirReason) {
  const std::string fixedTarget = "/manifest.php.minisig";
  const std::string fixedUrl = server.url(fixedTarget);
  const std::string digestUrl = server.url(digestTarget(text));
  const struct {
    const char* name;
    std::string target;  // where the row's answer is served; the other name answers 404
    int status;
    std::string body;
    std::string reason;
    // Tells apart what is tried again from what is final: the 500 and 503 rows expect 3 requests,
    // while a 404, an oversized body or an empty file is settled by 1. MAX_SIGNATURE_FILE_BYTES +
    // 1 is the smallest size over the limit.
    int requests;  // of the row's target
  } rows[] = {
      {"none on the server", fixedTarget, 404, "",
       "the manifest is not signed: the server has no " + fixedUrl + " (404), nor " + digestUrl + " (404)", 1},
      {"a server error", fixedTarget, 500, "",
       "fetching the manifest's signature: the server answered 500 for " + fixedUrl, 3},
      {"far too large", fixedTarget, 200, std::string(MAX_SIGNATURE_FILE_BYTES + 1, 'x'),
       "the manifest's signature file at " + fixedUrl + " is larger than any signature file", 1},
      {"empty", fixedTarget, 200, "", "the manifest is not signed (its signature file is empty)", 1},
      // The digest-named one failing otherwise than with 404 ends the fetch:
      // the fixed name's answer (404 here) is not taken.
      {"a server error for the digest-named one", digestTarget(text), 503, "",
       "fetching the manifest's signature: the server answered 503 for " + digestUrl, 3},
      {"the digest-named one far too large", digestTarget(text), 200, std::string(MAX_SIGNATURE_FILE_BYTES + 1, 'x'),
       "the manifest's signature file at " + digestUrl + " is larger than any signature file", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both names go back to 404 before the row's own answer is set. The rows share one server, so
    // without this an earlier row's answer would still be served under the other name.
    server.setBody(fixedTarget, "", 404);
    server.setBody(digestTarget(text), "", 404);
    server.setBody(row.target, row.body, row.status);
    // The server counts over the whole test and several rows use the same target, so only the
    // difference belongs to this row.
    const int before = server.requestCount(row.target);
    // A marker value no fetched manifest could equal; finding it afterwards shows that the failed
    // fetch did not write to its output.
    json manifest = "untouched";
    const Status fetched = fetch(manifest);
    EXPECT_FALSE(fetched);
    EXPECT_EQ(fetched.reason(), row.reason);
    EXPECT_EQ(server.requestCount(row.target) - before, row.requests);
    EXPECT_EQ(manifest, "untouched");
    EXPECT_FALSE(fixture::exists(data / "manifest-serial"));
  }
}

// A publisher with three root keys (threshold 2) that certify a release
// key, serving a release signed by it and the keys document beside it.
class RootStartManifest : public ::testing::Test {
 protected:
  // The secret is held by pointer, so a pair can be moved but not copied, and moving it into
  // `rootKeys` hands the secret over. `line` is the public half in the form that root sets and
  // keys documents list.
  struct KeyPair {
    std::unique_ptr<SecretKey> secret;
    std::string line;
  };
  static KeyPair makeKey() {
    KeyPair pair{std::make_unique<SecretKey>(readSecretKey(generateKeyPair().secretKeyFile, {})), ""};
    pair.line = publicKeyLine(*pair.secret);
    return pair;
  }

  void SetUp() override {
    // emplace_back returns the stored pair, so rootKeys[i] and roots.keys[i] belong to the same
    // key. serveKeys relies on having at least three of them.
    for (int i = 0; i < 3; ++i) roots.keys.push_back(rootKeys.emplace_back(makeKey()).line);
    roots.threshold = 2;
    serveKeys(1, releaseKey);
    serveRelease(4, releaseKey);
  }

  // Publishes a keys document naming one release key, valid for a day. Its signature file is named
  // by the digest of the document's bytes, so each new document gets a new signature URL, and the
  // tests can count how often signatures were read.
  void serveKeys(std::uint64_t serial, const KeyPair& named) {
    KeysDocument document;
    document.serial = serial;
    document.expiresText = utcTimeText(std::time(nullptr) + 86400);
    document.releaseKeys = {named.line};
    keysText = keysDocumentText(document);
    server.setBody("/keys.json", keysText);
    // The body is two whole signature files, one after the other. Roots 0 and 2 sign and root 1
    // does not: two of three, exactly the threshold.
    server.setBody("/keys/" + sha256Hex(keysText) + ".minisig",
                   signMessage(*rootKeys[0].secret, keysText, "root 0") + signMessage(*rootKeys[2].secret, keysText, "root 2"));
  }

  // Serves the signature under the digest name only. The fixed name is never set in this fixture,
  // so each accepted manifest here has gone through the second, digest-named fetch.
  void serveRelease(int serial, const KeyPair& signer) {
    text = json{{"meta", {{"mac-version", "1.0"}, {"serial", serial}, {"expires", utcTimeText(std::time(nullptr) + 86400)}}},
                {"clients", {{{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", "1"},
                              {"sha256", std::string(64, 'a')}}}}}
               .dump();
    server.setBody("/manifest.php", text);
    server.setBody("/signatures/" + sha256Hex(text) + ".minisig", signMessage(*signer.secret, text, "release"));
  }

  Status fetch(json& manifest) {
    // A single try: a failing answer is final at once, which suits tests that serve a 404 on
    // purpose.
    return fetchRootSignedManifest(roots, server.url("/manifest.php"), data.path(), manifest, {}, HttpOptions{}, &log,
                                   RetryPolicy{1, 0ms, 0ms, 0ms});
  }

  bool logged(const std::string& part) const {
    for (const std::string& line : log.lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<KeyPair> rootKeys;
  KeyPair releaseKey = makeKey();
  RootSet roots;
  fixture::TempDir data;
  fixture::FixtureServer server;
  RecordingLog log;
  std::string keysText, text;
};

// The first fetch finds no kept document and must read keys.json and its signatures. The second
// gets the same bytes and compares them with the kept copy: keys.json is then at 2 requests, its
// signatures still at 1.
TEST_F(RootStartManifest, TheKeysDocumentIsCheckedOnlyWhenItsBytesChange) {
  json manifest;
  const Status first = fetch(manifest);
  ASSERT_TRUE(first) << first.reason();
  EXPECT_EQ(manifest, json::parse(text));
  EXPECT_TRUE(logged("keys document accepted: serial 1")) << log.lines.front();
  EXPECT_TRUE(fixture::exists(data / "keys-document"));
  const std::string signatures = "/keys/" + sha256Hex(keysText) + ".minisig";
  EXPECT_EQ(server.requestCount(signatures), 1);

  const Status again = fetch(manifest);
  ASSERT_TRUE(again) << again.reason();
  EXPECT_EQ(server.requestCount("/keys.json"), 2);
  EXPECT_EQ(server.requestCount(signatures), 1) << "unchanged bytes: no signature is read";
  EXPECT_TRUE(logged("keys document unchanged: serial 1"));

  // A new release key, named by a new document: the old key's release is refused.
  const KeyPair newKey = makeKey();
  // The document is judged before the manifest's signature, so serial 2 is already in force when
  // the manifest signed with the old key is looked at. That is why the refusal names the new key
  // and serial 2.
  serveKeys(2, newKey);
  serveRelease(5, releaseKey);
  json untouched = "untouched";
  const Status revoked = fetch(untouched);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.reason(), "the manifest is signed with key id " + keyIdText(releaseKey.secret->keyId) +
                                  ", the launcher trusts " + keyIdText(newKey.secret->keyId) +
                                  " (the release keys of the keys document, serial 2)");
  EXPECT_EQ(untouched, "untouched");
  // The refused manifest left the recorded serial at 4, so a release with serial 5 still counts as
  // newer once the right key signs it.
  serveRelease(5, newKey);
  EXPECT_TRUE(fetch(manifest));
}

TEST_F(RootStartManifest, AKeysDocumentThatCannotBeFetchedIsNoFailureWhileTheKeptOneIsValid) {
  json manifest;
  ASSERT_TRUE(fetch(manifest));
  server.setBody("/keys.json", "gone", 404);
  const Status kept = fetch(manifest);
  ASSERT_TRUE(kept) << kept.reason();
  EXPECT_TRUE(logged("note: the keys document at " + server.url("/keys.json") +
                     " cannot be used (the server answered 404 for " + server.url("/keys.json") +
                     "); going on with the one accepted before (serial 1"));

  // A second data folder stands for a first start: the server answers just as before, but there is
  // no kept document to go on with, so the same 404 now ends the fetch.
  fixture::TempDir fresh;
  const Status none = fetchRootSignedManifest(roots, server.url("/manifest.php"), fresh.path(), manifest, {},
                                              HttpOptions{}, &log, RetryPolicy{1, 0ms, 0ms, 0ms});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.reason(), "the keys document at " + server.url("/keys.json") +
                               " cannot be used (the server answered 404 for " + server.url("/keys.json") +
                               "), and none was accepted before");
}

TEST_F(StartManifest, WithoutABuildKeyTheManifestIsTakenAsToday) {
  // fetchStartManifest takes its rule from these build constants and not from an argument, so the
  // unchecked path can only be run in a build where both are empty.
  if (MANIFEST_PUBLIC_KEY[0] != '\0' || MANIFEST_ROOT_KEYS[0] != '\0') GTEST_SKIP() << "this build has a key";
  server.setBody("/manifest.php.minisig", "", 404);
  json manifest;
  ASSERT_TRUE(fetchStartManifest(server.url("/manifest.php"), data.path(), manifest, {}, HttpOptions{}));
  EXPECT_EQ(manifest, json::parse(text));
  EXPECT_EQ(server.requests().size(), 1u) << "no signature is fetched, under either name";
  server.setBody("/manifest.php", "<html>");
  // Unlike the signed fetches, which return a bad manifest as a reason, the plain fetch lets the
  // parse error out; callers have to be ready for both.
  EXPECT_THROW(fetchStartManifest(server.url("/manifest.php"), data.path(), manifest, {}, HttpOptions{}),
               nlohmann::json::parse_error);
}

// Servers of one site tried in turn: the publisher's server (`server`)
// behind a first one that fails in one of the ways servers fail. Each start
// takes the manifest from the second, the log says why, and nothing the
// first sent changes the data folder's records.
TEST_F(StartManifest, AServerThatFailsIsPassedOverForTheNext) {
  // Release 3, signed: older than the record's 4 by the time it is served.
  std::string older = text;
  // Edited from the current release and properly signed, so it has a valid expiry and signature.
  // Its serial, 3 against the recorded 4, is the one thing left to refuse it for.
  older.replace(older.find("\"serial\":4"), 10, "\"serial\":3");
  const std::string olderSignature = signatureOf(older, "release 3");
  std::string newer = text;
  newer.replace(newer.find("\"serial\":4"), 10, "\"serial\":9");
  const std::string port = std::to_string(fixture::refusingPort());
  const struct {
    const char* row;
    std::function<void(fixture::FixtureServer& first)> serve;  // what the first server says
    std::string why;                                          // in the log
  } rows[] = {
      {"refuses connections", nullptr, "127.0.0.1 port " + port},
      {"503 for everything",
       [](fixture::FixtureServer& first) {
         for (const char* path : {"/manifest.php", "/manifest.php.minisig"}) first.setBody(path, "busy", 503);
       },
       "the server answered 503"},
      {"no manifest (404)", [](fixture::FixtureServer& first) { first.setBody("/manifest.php", "gone", 404); },
       "the server answered 404"},
      {"an older release",
       [&](fixture::FixtureServer& first) {
         first.setBody("/manifest.php", older);
         first.setBody("/manifest.php.minisig", olderSignature);
       },
       "the manifest's serial 3 is lower than 4"},
      {"a newer serial with the older release's signature",
       [&](fixture::FixtureServer& first) {
         first.setBody("/manifest.php", newer);
         first.setBody("/manifest.php.minisig", olderSignature);
         first.setBody(digestTarget(newer), "none", 404);
       },
       "signature"},
  };
  json manifest;
  // Must come before the rows. Without serial 4 on record, the first server's release 3 would be
  // accepted, and the "older release" row would never reach the second server.
  ASSERT_TRUE(fetch(manifest));  // the record: serial 4
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // Each row looks for its own reason; lines left by the row before could satisfy the check
    // wrongly.
    log.lines.clear();
    fixture::FixtureServer first;
    if (row.serve) row.serve(first);
    // The row without a `serve` function needs an address where nothing listens, so its URL is
    // built from the refusing port and the `first` server goes unused.
    const std::string firstUrl =
        row.serve ? first.url("/manifest.php") : "http://127.0.0.1:" + port + "/manifest.php";
    std::string used;
    manifest = nullptr;
    // One try per server, so a 503 is not asked again. The trust names publisher keys and no
    // roots, which selects the rule of fetchSignedManifest for both servers.
    const Status fetched = fetchManifestFromSites({firstUrl, server.url("/manifest.php")}, {publicKey, std::nullopt},
                                                  data.path(), manifest, {}, HttpOptions{}, &log, &used, kRaceAfter,
                                                  RetryPolicy{1, 0ms, 0ms, 0ms});
    ASSERT_TRUE(fetched) << fetched.reason();
    EXPECT_EQ(used, server.url("/manifest.php"));
    EXPECT_EQ(manifest, json::parse(text));
    EXPECT_EQ(fixture::readFile(data / "manifest-serial"), "4\n");
    EXPECT_TRUE(logged("manifest from " + site::folderUrl(firstUrl) + " not used: ")) << row.why;
    EXPECT_TRUE(logged(row.why)) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(logged("manifest taken from " + server.url("/")));
  }
}

// A first server that takes the connection and never answers: the second
// is asked beside it after a second, and the start goes on with its
// manifest long before any time-out.
TEST_F(StartManifest, ASilentServerGetsTheNextOneAskedBesideIt) {
  fixture::SilentServer silent;
  json manifest;
  std::string used;
  HttpOptions options;
  // The log goes in through the options as well as the argument: this test also checks a line
  // about a single GET, the one dropped when the other server's manifest is taken.
  options.log = &log;
  // A steady clock, so a change of the system time cannot distort the figure. The time is only
  // printed; what proves the race is the logged line, whose 1000 ms is the default kRaceAfter and
  // has to change with it.
  const auto started = std::chrono::steady_clock::now();
  const Status fetched = fetchManifestFromSites({silent.url("/manifest.php"), server.url("/manifest.php")},
                                                {publicKey, std::nullopt}, data.path(), manifest, {}, options, &log,
                                                &used);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(fetched) << fetched.reason();
  EXPECT_EQ(used, server.url("/manifest.php"));
  EXPECT_TRUE(logged("no answer yet from " + silent.url("/") + " after 1000 ms: asking " + server.url("/") +
                     " beside it"))
      << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(logged("GET " + silent.url("/manifest.php") + ": dropped after "));
  std::printf("the manifest past a silent first server took %.3f s\n", took);
}

// Every server fails: one reason per server, in their order.
TEST_F(StartManifest, WhenEveryServerFailsEachOnesReasonIsGiven) {
  fixture::FixtureServer first;
  first.setBody("/manifest.php", "busy", 503);
  server.setBody("/manifest.php", "gone", 404);
  json manifest;
  // With three tries allowed, the 503 is asked for 3 times and the 404 once, since a missing file
  // is not expected to appear. The joined reason follows the order of the URLs, not the order in
  // which the servers gave up.
  const Status fetched = fetchManifestFromSites({first.url("/manifest.php"), server.url("/manifest.php")},
                                                {publicKey, std::nullopt}, data.path(), manifest, {}, HttpOptions{},
                                                &log, nullptr, kRaceAfter, kQuickRetries);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.reason(), first.url("/") + ": the server answered 503 for " + first.url("/manifest.php") + "; " +
                                  server.url("/") + ": the server answered 404 for " + server.url("/manifest.php"));
  EXPECT_EQ(first.requestCount("/manifest.php"), 3) << "a failure that may pass is tried again";
  EXPECT_EQ(server.requestCount("/manifest.php"), 1);
  EXPECT_FALSE(fixture::exists(data / "manifest-serial"));
}

}  // namespace
