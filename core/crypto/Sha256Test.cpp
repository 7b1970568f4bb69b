/*
 * Checks the hasher three ways: against known digests, through interleaved calls on one object,
 * and through files on disk. The digest table is the shared reference: later tests pick its rows
 * by index, so row 0 must stay the empty message and row 1 "abc". The file cases run in a
 * temporary folder and expect either a digest or a failure naming the path.
 */
#include "Sha256.h"

#include <gtest/gtest.h>

#include <optional>

#include "TempDir.h"

namespace {

using fixture::randomBytes;

// The published test vectors of SHA-256.
const struct {
  const char* name;
  std::string message;
  const char* digest;
} kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  for (const auto& vector : kVectors) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(sha256Hex(vector.message), vector.digest);
    // As a download delivers it: pieces of uneven sizes, some empty.
    Sha256 hasher;
    std::size_t at = 0, piece = 0;
    while (at < vector.message.size()) {
      // Sizes run 0, 7919, 15838 and so on, wrapping at 65537: the tenth is 71271 - 65537 = 5734.
      // The first piece is therefore empty, and the minimum cuts the last one to what remains, so
      // "abc" arrives as 0 bytes, then 3.
      const std::size_t size = std::min(vector.message.size() - at, (piece++ * 7919) % 65537);
      hasher.update(vector.message.data() + at, size);
      at += size;
    }
    EXPECT_EQ(hasher.hexDigest(), vector.digest);
  }
}

TEST(Sha256, DigestMidStreamThenGoOnAndReset) {
  Sha256 hasher;
  hasher.update("ab", 2);
  EXPECT_EQ(hasher.hexDigest(), sha256Hex("ab"));
  hasher.update("c", 1);
  // Matches only if the earlier hexDigest() left the running state untouched, since the stream is
  // now "ab" followed by "c".
  EXPECT_EQ(hasher.hexDigest(), kVectors[1].digest);
  hasher.reset();
  EXPECT_EQ(hasher.hexDigest(), kVectors[0].digest);
}

TEST(FileSHA256, DigestOfTheFileOrAReasonNamingIt) {
  fixture::TempDir folder;
  // With descriptorSHA256's 1 MiB buffer this takes five full reads, then a short one of 3 bytes
  // that ends its loop.
  const std::string large = randomBytes(5 * 1024 * 1024 + 3, 7);  // several reads, an odd tail
  fixture::writeFile(folder / "empty", "");
  fixture::writeFile(folder / "abc", "abc");
  fixture::writeFile(folder / "large", large);
  fixture::makeFolders(folder / "folder");
  const struct {
    const char* name;
    std::optional<std::string> digest;  // nullopt: a failure naming the path
  } rows[] = {
      {"empty", std::string(kVectors[0].digest)},
      {"abc", std::string(kVectors[1].digest)},
      {"large", sha256Hex(large)},
      {"missing", std::nullopt},
      {"folder", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A leftover value shows that a failure empties the output instead of leaving it as it was.
    std::string hex = "stale";
    const Status status = fileSHA256(folder / row.name, hex);
    if (row.digest) {
      EXPECT_TRUE(status.ok()) << status.reason();
      EXPECT_EQ(hex, *row.digest);
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.reason().find(folder / row.name), std::string::npos) << status.reason();
      EXPECT_EQ(hex, "");
    }
  }
}

TEST(Sha256Text, OnlySixtyFourLowercaseHexDigits) {
  const std::string good = kVectors[1].digest;
  std::string upper = good;
  upper[0] = 'B';
  const struct {
    std::string text;
    bool valid;
  } rows[] = {
      {good, true},           {std::string(64, '0'), true}, {upper, false},
      {good.substr(1), false}, {good + "0", false},          {"", false},
      {std::string(63, 'a') + "g", false}, {" " + good.substr(1), false},
  };
  for (const auto& row : rows) EXPECT_EQ(isSha256Text(row.text), row.valid) << "'" << row.text << "'";
}

}  // namespace
