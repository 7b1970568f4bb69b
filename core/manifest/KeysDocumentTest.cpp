/*
 * Pins down how a keys document is written, read, signed and accepted, and how the last accepted
 * state is kept on disk. The fixture generates throw-away keys and publishes documents with their
 * signatures into an in-memory map under the digest of their bytes; acceptance reads them back
 * through a reader over that map. Trust passes from one step to the next as a KeysTrust: the
 * document's bytes plus the roots for its successor. Refusals are matched against their reason
 * texts, so a reworded message breaks these tests.
 */
#include "KeysDocument.h"

#include "KeysRecord.h"
#include "Minisign.h"
#include "Sha256.h"
#include "SiteLayout.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

constexpr std::time_t kNow = 1800000000;  // 2027-01-15T08:00:00Z
const char kExpires[] = "2027-01-31T00:00:00Z";

// A throw-away key pair: its key line and its secret half.
struct KeyPair {
  std::string line;
  std::unique_ptr<SecretKey> secret;
};

KeyPair makeKeyPair() {
  const KeyPairTexts texts = generateKeyPair();
  KeyPair pair;
  pair.secret = std::make_unique<SecretKey>(readSecretKey(texts.secretKeyFile, {}));
  pair.line = publicKeyLine(*pair.secret);
  return pair;
}

std::string idOf(const KeyPair& pair) { return keyIdText(pair.secret->keyId); }

// Roots, release keys, and a site in memory that documents are published
// into by digest, as `keys publish` does.
class KeysWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 9; ++i) keys.push_back(makeKeyPair());
  }

  // Keys 0-2 are the roots of the build, 3-5 the next roots, 6-8 the ones
  // after; keys of another world sign manifests.
  RootSet roots(int first, unsigned threshold = 2) const {
    // Takes three consecutive keys: roots(3) holds keys 3, 4 and 5, and two of them must sign. The
    // argument first may be at most 6, since keys[8] is the last one.
    return RootSet{{keys[first].line, keys[first + 1].line, keys[first + 2].line}, threshold};
  }

  // A document with no rotation in it; tests that need one set nextRoots and rootsFrom on the
  // result before publishing, because a later change would alter the digest.
  KeysDocument document(std::uint64_t serial, const char* expires = kExpires) const {
    KeysDocument made;
    made.serial = serial;
    made.expiresText = expires;
    made.releaseKeys = {release.line};
    return made;
  }

  // The document's bytes, signed by `signers` (indexes into keys) and put
  // into the site by digest.
  std::string publish(const KeysDocument& made, const std::vector<int>& signers) {
    const std::string bytes = keysDocumentText(made);
    std::string set;
    // Each signature covers the exact bytes, and the set is the signature texts joined in the
    // order of signers, so signers {0, 2} give a set of two.
    for (const int signer : signers) set += signMessage(*keys[signer].secret, bytes, "serial " + std::to_string(made.serial));
    // Both entries are keyed by the digest of the bytes, so two documents with the same serial but
    // another expiry lie side by side instead of replacing each other.
    site[site::keysDocumentPath(sha256Hex(bytes))] = bytes;
    site[site::keysSignaturesPath(sha256Hex(bytes))] = set;
    return bytes;
  }

  // The returned reader holds this, so it must not outlive the fixture. It ignores the size limit
  // and serves the current state of site, which lets a test swap bytes between calls.
  SiteReader reader() {
    return [this](const std::string& path, std::size_t, std::string& bytes) {
      // Counted before the lookup, so a read that ends in a 404 counts too and an empty map proves
      // that nothing was asked for.
      ++reads[path];
      const auto found = site.find(path);
      if (found == site.end()) return Status::Failure("the server answered 404 for " + path);
      bytes = found->second;
      return Status::Ok();
    };
  }

  std::vector<KeyPair> keys;
  KeyPair release = makeKeyPair();
  std::map<std::string, std::string> site;
  std::map<std::string, int> reads;
};

TEST_F(KeysWorld, ADocumentReadsBackAsWrittenAndItsFormIsChecked) {
  KeysDocument made = document(4);
  made.nextRoots = roots(3, 2);
  made.rootsFrom = std::string(64, 'a');
  const std::string text = keysDocumentText(made);
  KeysDocument read;
  ASSERT_TRUE(readKeysDocument(text, read)) << text;
  EXPECT_EQ(read.serial, 4u);
  EXPECT_EQ(read.expiresText, kExpires);
  EXPECT_EQ(read.releaseKeys, made.releaseKeys);
  ASSERT_TRUE(read.nextRoots);
  EXPECT_EQ(*read.nextRoots, roots(3, 2));
  EXPECT_EQ(read.rootsFrom, made.rootsFrom);
  EXPECT_EQ(text.rfind("{\n  \"serial\": 4,\n  \"expires\": ", 0), 0u) << "the format's order: " << text;

  const std::string key = release.line, other = keys[0].line;
  // From the missing serial on, each row breaks one rule in an otherwise well-formed document, so
  // the reason must name that rule. With one key in next-roots the allowed thresholds run from 1
  // to 1, which is why both 0 and 2 are refused.
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } rows[] = {
      {"not JSON", "{\"serial\": 1,", "the keys document is not JSON: "},
      {"not an object", "[1, 2]", "the keys document is not a JSON object"},
      {"no serial", "{\"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key + "\"]}",
       "the keys document has no serial (serial)"},
      {"a serial of 0", "{\"serial\": 0, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key + "\"]}",
       "the keys document's serial must be a whole number of at least 1, not 0"},
      {"no expiry", "{\"serial\": 1, \"release-keys\": [\"" + key + "\"]}",
       "the keys document has no expiry time (expires)"},
      {"no release keys", "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": []}",
       "the keys document's release-keys must be a list of at least one key line, not []"},
      {"a release key that is none",
       "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"RWQ\"]}",
       "the keys document's release-keys: the public key 'RWQ' is not base64 of a 42-byte minisign key"},
      {"a release key twice",
       "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key + "\", \"" + key + "\"]}",
       "the keys document's release-keys name the key id " + idOf(release) + " twice"},
      {"next roots that are no object",
       "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key + "\"], \"next-roots\": [\"" +
           other + "\"]}",
       "the keys document's next-roots must be an object of keys and threshold"},
      {"a threshold above the next roots",
       "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key +
           "\"], \"next-roots\": {\"keys\": [\"" + other + "\"], \"threshold\": 2}}",
       "the keys document's next-roots threshold must be from 1 to 1, not 2"},
      {"a threshold of 0",
       "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key +
           "\"], \"next-roots\": {\"keys\": [\"" + other + "\"], \"threshold\": 0}}",
       "the keys document's next-roots threshold must be from 1 to 1, not 0"},
      {"a roots-from that is no digest",
       "{\"serial\": 1, \"expires\": \"2027-01-31T00:00:00Z\", \"release-keys\": [\"" + key +
           "\"], \"roots-from\": \"ABC\"}",
       "the keys document's roots-from must be a SHA-256 text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeysDocument untouched;
    const Status status = readKeysDocument(row.text, untouched);
    ASSERT_FALSE(status);
    // Compared as a prefix, because the reason for text that is not JSON goes on after the colon.
    EXPECT_EQ(status.reason().rfind(row.reason, 0), 0u) << status.reason();
    EXPECT_EQ(untouched.serial, 0u);
  }
}

TEST_F(KeysWorld, KDifferentRootsMustSignExactlyTheDocumentsBytes) {
  const std::string bytes = keysDocumentText(document(1));
  // Signs the given message rather than always the document, so that one row can hold a root's
  // signature of other bytes (the document plus a blank) and see it reported as not matching.
  const auto signedBy = [&](const std::vector<int>& signers, const std::string& message) {
    std::string set;
    for (const int signer : signers) set += signMessage(*keys[signer].secret, message, "root");
    return set;
  };
  const KeyPair stranger = makeKeyPair();
  const std::string roots3 = "3 root keys the launcher trusts";
  // The threshold is 2 of keys 0 to 2 throughout. What counts is different roots: {1, 1} gives two
  // signatures but one signer, so it is refused as 1 of 3. Foreign keys add nothing to the count
  // and are named in the reason instead.
  const struct {
    const char* name;
    std::string set;
    std::string reason;  // "" when it is accepted
  } rows[] = {
      {"two of three", signedBy({0, 2}, bytes), ""},
      {"all three, with blank lines between", signedBy({0}, bytes) + "\n\n" + signedBy({1, 2}, bytes), ""},
      {"one of three", signedBy({1}, bytes),
       "the keys document is signed by 1 of the " + roots3 + " (key id " + idOf(keys[1]) + "), it needs 2"},
      {"one root twice", signedBy({1, 1}, bytes),
       "the keys document is signed by 1 of the " + roots3 + " (key id " + idOf(keys[1]) + "), it needs 2"},
      {"one root and a key the launcher does not trust",
       signedBy({0}, bytes) + signMessage(*stranger.secret, bytes, "stranger"),
       "the keys document is signed by 1 of the " + roots3 + " (key id " + idOf(keys[0]) +
           "), it needs 2; it is also signed by key id " + idOf(stranger) + ", which is not one of them"},
      {"keys the launcher does not trust only", signedBy({3, 4}, bytes),
       "the keys document is signed by 0 of the " + roots3 + ", it needs 2; it is also signed by key id " +
           idOf(keys[3]) + " and " + idOf(keys[4]) + ", which are not among them"},
      {"two roots, one of them of other bytes", signedBy({0}, bytes) + signedBy({1}, bytes + " "),
       "the keys document is signed by 1 of the " + roots3 + " (key id " + idOf(keys[0]) +
           "), it needs 2; the signature by root key id " + idOf(keys[1]) + " does not match"},
      {"no signature", "", "the keys document is signed by 0 of the " + roots3 + ", it needs 2"},
      {"a damaged set", signedBy({0}, bytes) + "untrusted comment: x\n",
       "malformed signature file: the signature 2 of 2: it ends before its fourth line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string signers;
    const Status status = checkRootSignatures(roots(0), row.set, bytes, &signers);
    if (row.reason.empty()) {
      EXPECT_TRUE(status) << status.reason();
      EXPECT_NE(signers.find(" and "), std::string::npos) << signers;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.reason(), row.reason);
    }
  }
}

TEST_F(KeysWorld, DocumentsAreAcceptedByTheirSerialExpiryAndRootsAndRotationsFollowedStepByStep) {
  const KeysTrust first{"", roots(0)};
  const std::string one = publish(document(1), {0, 1});
  KeysAcceptance accepted;
  ASSERT_TRUE(acceptKeysDocument(first, one, reader(), kNow, accepted));
  EXPECT_FALSE(accepted.unchanged);
  EXPECT_EQ(accepted.trust.document, one);
  EXPECT_EQ(accepted.trust.roots, roots(0));
  // Copied, since accepted is overwritten by the calls below, while later cases start again from
  // serial 1.
  const KeysTrust afterOne = accepted.trust;

  {
    SCOPED_TRACE("the same bytes again: nothing read");
    reads.clear();
    ASSERT_TRUE(acceptKeysDocument(afterOne, one, reader(), kNow, accepted));
    EXPECT_TRUE(accepted.unchanged);
    EXPECT_TRUE(reads.empty());
  }

  // Rotation 1 -> 2 -> 3: serial 2 (signed by roots 0-2) names roots 3-5,
  // serial 3 (signed by those) names roots 6-8, serial 4 is signed by those.
  KeysDocument two = document(2);
  two.nextRoots = roots(3);
  two.rootsFrom = "";
  const std::string twoBytes = publish(two, {0, 2});
  KeysDocument three = document(3);
  three.nextRoots = roots(6);
  // Links serial 3 to the rotation before it by digest, which is how acceptance finds serial 2 in
  // the site. So serial 2 must have its final bytes before serial 3 is made.
  three.rootsFrom = sha256Hex(twoBytes);
  const std::string threeBytes = publish(three, {3, 4});
  KeysDocument four = document(4);
  four.rootsFrom = sha256Hex(threeBytes);
  const std::string fourBytes = publish(four, {7, 8});
  {
    SCOPED_TRACE("a launcher that saw serial 1 meets serial 4");
    // The links lead back from serial 4 to 3 and then 2; trust runs forward: keys 0 and 2 vouch
    // for roots 3-5, keys 3 and 4 for roots 6-8, and keys 7 and 8 for serial 4 itself. The
    // rotations passed on the way are reported in ascending order.
    ASSERT_TRUE(acceptKeysDocument(afterOne, fourBytes, reader(), kNow, accepted));
    EXPECT_EQ(accepted.rotations, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(accepted.trust.roots, roots(6));
    EXPECT_EQ(accepted.document.serial, 4u);
  }

  // The trust column is what the launcher had accepted before. Serials 5, 6 and 7 are above 1, so
  // those rows pass the serial rule and fail on expiry, signatures or reading. Serial 7 is never
  // published, hence no signatures under its digest. The kept document is refused too once now
  // lies past its expiry: 1900000000 is in March 2030, while it ends in January 2027.
  const struct {
    const char* name;
    KeysTrust trust;
    std::string bytes;
    std::time_t now;
    std::string reason;
    bool unreachable;
  } refusals[] = {
      {"an older document after a newer one", KeysTrust{fourBytes, roots(6)}, one, kNow,
       "the keys document's serial 1 is lower than 4, the newest accepted before", false},
      {"another document with the same serial", afterOne, publish(document(1, "2027-01-30T00:00:00Z"), {0, 1}), kNow,
       "the keys document has the serial 1 of the one accepted before, but other bytes", false},
      {"expired", afterOne, publish(document(5, "2027-01-01T00:00:00Z"), {0, 1}), kNow,
       "the keys document (serial 5) expired at 2027-01-01T00:00:00Z", false},
      {"the kept document, expired since", afterOne, one, 1900000000,
       "the keys document (serial 1) expired at 2027-01-31T00:00:00Z", false},
      {"signed by k - 1 roots", afterOne, publish(document(6), {2}), kNow,
       "the keys document is signed by 1 of the 3 root keys", false},
      {"its signatures missing", afterOne, keysDocumentText(document(7)), kNow,
       "the signatures of the keys document cannot be read: the server answered 404", true},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    // Starts as the opposite of the expected value, so the call has to set the flag in both cases;
    // a flag left alone would fail the check.
    bool unreachable = !row.unreachable;
    const Status status = acceptKeysDocument(row.trust, row.bytes, reader(), row.now, accepted, &unreachable);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.reason().rfind(row.reason, 0), 0u) << status.reason();
    EXPECT_EQ(unreachable, row.unreachable);
  }

  {
    SCOPED_TRACE("a rotation signed only by the new roots");
    KeysDocument rogue = document(2);
    rogue.nextRoots = roots(3);
    // All three keys that this document itself names as next roots sign it, yet a rotation is
    // judged by the roots in force before it, keys 0-2, and none of those signed.
    const std::string rogueBytes = publish(rogue, {3, 4, 5});
    KeysDocument next = document(3);
    next.rootsFrom = sha256Hex(rogueBytes);
    const Status status = acceptKeysDocument(afterOne, publish(next, {3, 4}), reader(), kNow, accepted);
    ASSERT_FALSE(status);
    EXPECT_NE(status.reason().find("the root rotation of serial 2: the keys document is signed by 0 of the 3 root keys"),
              std::string::npos)
        << status.reason();
  }
  {
    SCOPED_TRACE("a rotation whose document is served with other bytes");
    KeysDocument next = document(5);
    next.rootsFrom = sha256Hex(twoBytes);
    // Puts serial 3's bytes under serial 2's digest, as a faulty server might. What is fetched by
    // digest is hashed again, and the mismatch must end the walk.
    site[site::keysDocumentPath(sha256Hex(twoBytes))] = threeBytes;
    const Status status = acceptKeysDocument(afterOne, publish(next, {3, 5}), reader(), kNow, accepted);
    ASSERT_FALSE(status);
    EXPECT_NE(status.reason().find("has another SHA-256"), std::string::npos) << status.reason();
    site[site::keysDocumentPath(sha256Hex(twoBytes))] = twoBytes;
  }
}

TEST_F(KeysWorld, TheRecordKeepsTheDocumentAndTheRootsForTheBuildThatWroteIt) {
  fixture::TempDir data;
  KeysTrust trust;
  std::string note;
  ASSERT_TRUE(readKeysRecord(data.path(), roots(0), trust, &note));
  EXPECT_TRUE(trust.document.empty());
  EXPECT_EQ(trust.roots, roots(0));
  EXPECT_TRUE(note.empty());

  const KeysTrust rotated{keysDocumentText(document(3)), roots(3)};
  ASSERT_TRUE(writeKeysRecord(data / "Morv Radiza", rotated, roots(0)));
  ASSERT_TRUE(readKeysRecord(data / "Morv Radiza", roots(0), trust, &note));
  EXPECT_EQ(trust.document, rotated.document);
  EXPECT_EQ(trust.roots, roots(3));
  EXPECT_TRUE(note.empty());

  // A launcher built with other roots keeps the document, not the roots.
  ASSERT_TRUE(readKeysRecord(data / "Morv Radiza", roots(6), trust, &note));
  EXPECT_EQ(trust.document, rotated.document);
  EXPECT_EQ(trust.roots, roots(6));
  EXPECT_NE(note.find("written by a launcher built with other root keys"), std::string::npos) << note;

  // Four ways to be unreadable: no JSON at all, JSON cut short, a member of the wrong type, and an
  // array where an object belongs. Each still counts as success, with a note, so a damaged record
  // does not stop a start.
  for (const char* damaged : {"", "{", "{\"document\": 1}", "[]"}) {
    SCOPED_TRACE(damaged);
    fixture::writeFile(data / "Morv Radiza/keys-document", damaged);
    // readKeysRecord writes the note when it has something to say but does not clear it, so the
    // text of the previous round would otherwise satisfy the check.
    note.clear();
    ASSERT_TRUE(readKeysRecord(data / "Morv Radiza", roots(0), trust, &note));
    EXPECT_TRUE(trust.document.empty());
    EXPECT_EQ(trust.roots, roots(0));
    EXPECT_NE(note.find("does not hold a keys document"), std::string::npos) << note;
  }
}

}  // namespace
