/*
 * Runs the reading and checking functions of Minisign.h against files that the real minisign tool
 * makes, so the tool has to be runnable where the tests run. The fixture calls it once for the
 * suite: two key pairs, then three signatures over one message. The tests share those files and
 * strings and only read them; a test that needs a bad input copies a text and changes a piece of
 * it with the helpers below. Tables of rows then compare the reason of each refusal and check that
 * an output argument kept its old value. The last two tests need no files and check key ids and
 * malformed keys from literal values.
 */
#include "Minisign.h"

#include <gtest/gtest.h>


#include "Process.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

// Key pairs and signatures made by the real minisign tool (keys without a
// password, minisign -W), over a manifest-like message.
class MinisignFiles : public ::testing::Test {
 protected:
  // Order matters here: the message is written first because each -S run signs that file, and both
  // key pairs exist before a signature is asked for. The suite ends with three signatures: the
  // trusted key's, the same key's in the legacy form, and the other key's.
  static void SetUpTestSuite() {
    folder = new fixture::TempDir;
    message = R"({"meta": {"mac-version": "1.0", "serial": 3}})" "\n";
    fixture::writeFile(*folder / "manifest.php", message);
    for (const char* key : {"trusted", "other"})
      minisign({"-G", "-W", "-p", *folder / (key + std::string(".pub")), "-s", *folder / (key + std::string(".sec"))});
    // No -x here, so minisign puts the signature beside the message as manifest.php.minisig, which
    // is read back below. The trusted comment is given with -t because minisign's default one
    // holds the current time, and the tests compare and edit this exact text.
    minisign({"-S", "-s", *folder / "trusted.sec", "-m", *folder / "manifest.php", "-t", "timestamp:1 serial:3"});
    // Made with -l, so its algorithm is "Ed" over the message itself. It goes to a file of its own
    // with -x, since the default name would overwrite the signature made just before.
    minisign({"-S", "-l", "-s", *folder / "trusted.sec", "-m", *folder / "manifest.php", "-x",
              *folder / "legacy.minisig", "-t", "legacy comment"});
    minisign({"-S", "-s", *folder / "other.sec", "-m", *folder / "manifest.php", "-x", *folder / "other.minisig"});
    publicKeyFile = fixture::readFile(*folder / "trusted.pub");
    signature = fixture::readFile(*folder / "manifest.php.minisig");
  }
  // The folder has to outlive every test of the suite, so it is held by a plain pointer and
  // released here and not by a test.
  static void TearDownTestSuite() { delete folder; }

  // Runs the tool to its end before returning, so the next step can rely on the files it wrote.
  // ASSERT_EQ needs a void function and leaves only this helper: after a failed run the set-up
  // still goes on to its next step.
  static void minisign(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "minisign");
    fixture::Process tool(arguments);
    ASSERT_EQ(tool.wait(30s), 0) << tool.err();
  }

  // The key line of a .pub file.
  static std::string keyLine(const std::string& pubFile) {
    // Skips the comment line. Given a text without a line end, find returns npos and npos + 1
    // wraps to 0, so a bare key line comes back whole.
    const auto start = pubFile.find('\n') + 1;
    return pubFile.substr(start, pubFile.find('\n', start) - start);
  }

  // Owned by the fixture class from SetUpTestSuite to TearDownTestSuite. Tests read files out of
  // it and write none into it, so their order does not matter.
  static inline fixture::TempDir* folder;
  static inline std::string message, publicKeyFile, signature;
};

// Changes the first match only and returns the text as it was when `from` does not occur. A row
// built on a phrase that minisign no longer writes would therefore test the unchanged signature.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Puts "\r" before each "\n", so "a\nb\n" becomes "a\r\nb\r\n". The text must not have "\r\n"
// already, or it would end up with two "\r".
std::string withCrlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// Counts lines from 0: in a signature file 1 is the signature line and 3 the global signature. The
// index must exist, because a search past the last line end wraps `start` back to 0 and begins
// again at the first line.
std::string lineOf(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(MinisignFiles, SignedByMinisignVerifies) {
  std::string comment;
  const Status status = verifySignature(keyLine(publicKeyFile), signature, message, &comment);
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(comment, "timestamp:1 serial:3");
  // The whole .pub file does as well as its key line.
  EXPECT_TRUE(verifySignature(publicKeyFile, signature, message).ok());
}

TEST_F(MinisignFiles, EveryBadSignatureIsRefusedWithItsReason) {
  const std::string key = keyLine(publicKeyFile);
  const std::string otherSignature = fixture::readFile(*folder / "other.minisig");

  // The other key's signature, relabelled with the trusted key's id.
  unsigned char main[74];
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the key line's 42 are 2, 8
  // and 32. The id sits at bytes 2 to 9 in both, which is why one copy between equal offsets
  // relabels the signature.
  ASSERT_TRUE(fromBase64(lineOf(otherSignature, 1), main, sizeof main));
  unsigned char trusted[42];
  ASSERT_TRUE(fromBase64(key, trusted, sizeof trusted));
  // With the trusted id in place the key lookup succeeds, so the refusal has to come from the
  // Ed25519 check and not from the comparison of ids.
  std::copy(trusted + 2, trusted + 10, main + 2);
  const std::string relabelled = replaced(otherSignature, lineOf(otherSignature, 1), toBase64(main, sizeof main));

  // The algorithm bytes changed to something unknown.
  ASSERT_TRUE(fromBase64(lineOf(signature, 1), main, sizeof main));
  // Turns "ED" into "EX" and leaves the length at 74 bytes, so the line still decodes and only the
  // algorithm is wrong. The buffer can be used again because `relabelled` already holds its own
  // encoded text.
  main[1] = 'X';
  const std::string unknownAlgorithm = replaced(signature, lineOf(signature, 1), toBase64(main, sizeof main));

  std::string flippedMessage = message;
  // Byte 10 is the quote before mac-version; 0x22 ^ 0x20 gives 0x02. The length stays the same, so
  // only the content differs.
  flippedMessage[10] ^= 0x20;
  const std::string binaryGarbage = fixture::randomBytes(300, 11);

  // Rows expect part of the reason, not all of it. That lets "signed by another key" leave out the
  // ids, which are new in each run, and "binary garbage" leave open which line fails first. The
  // row without a trusted comment searches for "\ntrusted comment: " with its line end, because
  // "trusted comment: " alone would match inside the untrusted comment of the first line.
  const struct {
    const char* name;
    // The short signature line loses four base64 characters, which is three bytes: it still
    // decodes, but to 71 bytes instead of 74, so the exact size is what refuses it. The row
    // without a global signature keeps the line end after the third line, so its fourth line is
    // present but empty and the reason differs from that of "garbage lines", which has too few
    // lines.
    std::string signatureFile;
    std::string message;
    const char* reason;  // nullptr: accepted
  } rows[] = {
      {"legacy Ed signature", fixture::readFile(*folder / "legacy.minisig"), message, nullptr},
      {"CRLF line ends", withCrlf(signature), message, nullptr},
      {"another untrusted comment", replaced(signature, "signature from minisign secret key", "anything at all"),
       message, nullptr},
      {"unsigned", "", message, "the manifest is not signed (its signature file is empty)"},
      {"blank signature file", "\n\r\n", message, "the manifest is not signed"},
      {"signed by another key", otherSignature, message, "the manifest is signed with key id "},
      {"another key under the trusted id", relabelled, message, "the manifest's signature does not match its content"},
      {"a flipped byte in the manifest", signature, flippedMessage,
       "the manifest's signature does not match its content"},
      {"a byte more in the manifest", signature, message + " ", "the manifest's signature does not match its content"},
      {"a flipped byte in the trusted comment", replaced(signature, "serial:3", "serial:4"), message,
       "the trusted comment's signature does not match"},
      {"unknown algorithm", unknownAlgorithm, message, "malformed signature file: unknown signature algorithm"},
      {"garbage lines", "hello\nworld\n", message, "malformed signature file: it ends before its fourth line"},
      {"binary garbage", binaryGarbage, message, "malformed signature file"},
      {"a huge trusted comment", replaced(signature, "serial:3", std::string(20000, 's')), message,
       "malformed signature file: larger than 16384 bytes"},
      {"no untrusted comment", replaced(signature, "untrusted comment:", "comment:"), message,
       "malformed signature file: its first line is not an untrusted comment"},
      {"signature line not base64", replaced(signature, lineOf(signature, 1), "!!not base64!!"), message,
       "malformed signature file: its second line is not base64"},
      {"signature line too short", replaced(signature, lineOf(signature, 1), lineOf(signature, 1).substr(4)), message,
       "malformed signature file: its second line is not base64"},
      {"no trusted comment", replaced(signature, "\ntrusted comment: ", "\ncomment: "), message,
       "malformed signature file: its third line is not a trusted comment"},
      {"global signature cut", replaced(signature, lineOf(signature, 3), lineOf(signature, 3).substr(0, 40)), message,
       "malformed signature file: its fourth line is not base64 of a 64-byte global signature"},
      {"no global signature", signature.substr(0, signature.find(lineOf(signature, 3))), message,
       "malformed signature file: its fourth line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker set again for each row: verifySignature may write the trusted comment only on
    // success, so a refusal has to leave this word in place.
    std::string comment = "untouched";
    const Status status = verifySignature(key, row.signatureFile, row.message, &comment);
    if (!row.reason) {
      EXPECT_TRUE(status.ok()) << status.reason();
      continue;
    }
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    EXPECT_EQ(comment, "untouched");
  }
}

TEST_F(MinisignFiles, SignaturesOfSeveralHoldersJoinedWithCatReadAsASet) {
  const std::string other = fixture::readFile(*folder / "other.minisig");
  const std::string legacy = fixture::readFile(*folder / "legacy.minisig");
  std::vector<SignatureFile> set;
  // The legacy file is joined with CRLF line ends, so one set mixes both line ends and both
  // algorithms. The results must stay in the order written, as the checks by index below rely on
  // it.
  ASSERT_TRUE(parseSignatureSet(signature + other + withCrlf(legacy), set));
  ASSERT_EQ(set.size(), 3u);
  EXPECT_TRUE(set[0].prehashed);
  EXPECT_FALSE(set[2].prehashed);
  PublicKey trusted, otherKey;
  ASSERT_TRUE(parsePublicKey(publicKeyFile, trusted));
  ASSERT_TRUE(parsePublicKey(fixture::readFile(*folder / "other.pub"), otherKey));
  EXPECT_TRUE(verifySignatureWith(trusted, set[0], message, "the keys document"));
  EXPECT_TRUE(verifySignatureWith(otherKey, set[1], message, "the keys document"));
  EXPECT_TRUE(verifySignatureWith(trusted, set[2], message, "the keys document"));
  // verifySignatureWith leaves matching the ids to its caller, so a wrong key shows up as a
  // content mismatch and not as a message about key ids.
  EXPECT_EQ(verifySignatureWith(otherKey, set[0], message, "the keys document").reason(),
            "the keys document's signature does not match its content");

  // `set` still holds three signatures here, so this also checks that a successful read replaces
  // the old content and does not add to it.
  EXPECT_TRUE(parseSignatureSet(" \n", set));
  EXPECT_TRUE(set.empty());
  // The place in a reason counts a begun group of four lines as a signature: 4 + 2 lines give "2
  // of 2", and 1 + 4 lines give "1 of 2", where the stray line shifts the first group. The last
  // row is 65537 line ends, one byte over the limit; being blank, it would otherwise read as an
  // empty set.
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } rows[] = {
      {"a signature cut short", signature + lineOf(other, 0) + "\n" + lineOf(other, 1) + "\n",
       "malformed signature file: the signature 2 of 2: it ends before its fourth line"},
      {"lines out of step", lineOf(signature, 1) + "\n" + signature,
       "malformed signature file: the signature 1 of 2: its first line is not an untrusted comment"},
      {"more than a launcher reads", std::string(MAX_SIGNATURE_SET_BYTES + 1, '\n'),
       "malformed signature file: a set of signatures larger than 65536 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One default entry stands for what the caller had before; its count shows whether a failed
    // read touched the vector.
    std::vector<SignatureFile> untouched(1);
    const Status status = parseSignatureSet(row.text, untouched);
    EXPECT_EQ(status.reason(), row.reason);
    EXPECT_EQ(untouched.size(), 1u);
  }
}

TEST_F(MinisignFiles, KeyIdsAreNamedAsMinisignPrintsThem) {
  // minisign's .pub comment line ends with the key id.
  const std::string trustedId = replaced(lineOf(publicKeyFile, 0), "untrusted comment: minisign public key ", "");
  const std::string otherId =
      replaced(lineOf(fixture::readFile(*folder / "other.pub"), 0), "untrusted comment: minisign public key ", "");
  const Status status =
      verifySignature(keyLine(publicKeyFile), fixture::readFile(*folder / "other.minisig"), message);
  EXPECT_EQ(status.reason(),
            "the manifest is signed with key id " + otherId + ", the launcher trusts " + trustedId);
}

TEST_F(MinisignFiles, SeveralTrustedKeysAcceptASignatureByAnyOfThem) {
  const std::string trusted = keyLine(publicKeyFile);
  const std::string other = keyLine(fixture::readFile(*folder / "other.pub"));
  const std::string otherSignature = fixture::readFile(*folder / "other.minisig");
  const struct {
    const char* name;
    std::string keys;
  } rows[] = {
      {"old and new", trusted + " " + other},
      {"new and old, tabs and blanks between, line ends around", "\n\t" + other + "\t  " + trusted + "\r\n"},
      {"a key given twice", trusted + " " + other + " " + trusted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string comment;
    const Status byTrusted = verifySignature(row.keys, signature, message, &comment);
    EXPECT_TRUE(byTrusted.ok()) << byTrusted.reason();
    EXPECT_EQ(comment, "timestamp:1 serial:3");
    const Status byOther = verifySignature(row.keys, otherSignature, message);
    EXPECT_TRUE(byOther.ok()) << byOther.reason();
    // Both signatures pass with this list, so a refusal here shows that naming a trusted id is not
    // enough without matching bytes.
    EXPECT_FALSE(verifySignature(row.keys, signature, message + " ").ok()) << "each key still checks the bytes";
  }

  // The refusal names every trusted id, as minisign prints them.
  const auto idOf = [](const std::string& pubFile) {
    return replaced(lineOf(pubFile, 0), "untrusted comment: minisign public key ", "");
  };
  const std::string trustedId = idOf(publicKeyFile), otherId = idOf(fixture::readFile(*folder / "other.pub"));
  PublicKey third;
  // There is no .pub file for this third key, so its id is taken from the parsed key through
  // keyIdText.
  ASSERT_TRUE(parsePublicKey("RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP/DS+dVXLPb2eF", third).ok());
  EXPECT_EQ(verifySignature(trusted + " RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP/DS+dVXLPb2eF", otherSignature,
                            message)
                .reason(),
            "the manifest is signed with key id " + otherId + ", the launcher trusts " + trustedId + " and " +
                keyIdText(third.keyId));
  // The trusted key appears three times, twice in a row and once after another key, yet the reason
  // names it once and in the place where it came first.
  EXPECT_EQ(verifySignature(trusted + " " + trusted + " RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP/DS+dVXLPb2eF " +
                                trusted,
                            otherSignature, message)
                .reason(),
            "the manifest is signed with key id " + otherId + ", the launcher trusts " + trustedId + " and " +
                keyIdText(third.keyId));
}

TEST_F(MinisignFiles, AListOfKeysWithOneBadKeyIsRefused) {
  const std::string trusted = keyLine(publicKeyFile);
  // The trusted key's id with another key's bytes.
  unsigned char bytes[42];
  ASSERT_TRUE(fromBase64(trusted, bytes, sizeof bytes));
  // The key starts at byte 10, after algorithm and id, so byte 20 lies inside the key and the id
  // stays equal. The list then holds two different keys under one id, which is refused, while an
  // exact repeat is accepted.
  bytes[20] ^= 1;
  const std::string sameIdOtherKey = toBase64(bytes, sizeof bytes);
  // Line ends between keys are refused even when both keys are good: a text of several lines is
  // read as a .pub file, whose first line has to be the untrusted comment.
  const struct {
    const char* name;
    std::string keys;
    const char* reason;
  } rows[] = {
      {"a second key cut short", trusted + " RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP", "is not base64 of a 42-byte"},
      {"a stray word", trusted + " and", "the public key 'and' is not base64"},
      {"two keys under one id", trusted + " " + sameIdOtherKey, "two of the public keys have the key id "},
      {"blanks only", " \t\n", "the public key is empty"},
      {"keys on separate lines", trusted + "\n" + trusted, "neither a key line nor a minisign public key file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<PublicKey> keys(3);
    const Status status = parsePublicKeys(row.keys, keys);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    EXPECT_EQ(keys.size(), 3u) << "left as it was";
    // The same reason has to come through verifySignature, although the signature given is a good
    // one.
    EXPECT_NE(verifySignature(row.keys, signature, message).reason().find(row.reason), std::string::npos);
  }
}

TEST_F(MinisignFiles, EveryChangedByteOutsideTheUntrustedCommentIsRefused) {
  const std::string key = keyLine(publicKeyFile);
  const std::size_t commentEnd = signature.find('\n');
  for (std::size_t at = 0; at < signature.size(); ++at) {
    // 0x01 often turns one base64 letter into another, such as 'E' into 'D', so the line can still
    // decode and the signature check must refuse it. 0x80 sets the top bit and takes an ASCII
    // character out of the base64 alphabet.
    for (unsigned char change : {0x01, 0x40, 0x80}) {
      std::string changed = signature;
      changed[at] = static_cast<char>(changed[at] ^ change);
      // Only the free text of the first line is exempt. Its fixed prefix of 19 characters and the
      // line end at `commentEnd` count as outside, so changing them must be refused too.
      const bool inComment = at >= std::string("untrusted comment: ").size() && at < commentEnd;
      const Status status = verifySignature(key, changed, message);
      if (!inComment) {
        EXPECT_FALSE(status.ok()) << "byte " << at << " ^ " << int(change) << " accepted";
      }
    }
  }
}

TEST(KeyIdText, ANumberWithoutLeadingZerosAsMinisignPrintsIt) {
  // The last byte is the most significant, so 0x12 at the end is printed first. In the second id
  // the last byte is 0x0B, which prints as "B" and leaves 15 digits; an id of zeros still prints
  // one "0".
  EXPECT_EQ(keyIdText({0xCB, 0xED, 0x76, 0x45, 0x9B, 0x06, 0x0E, 0x12}), "120E069B4576EDCB");
  EXPECT_EQ(keyIdText({0x4C, 0x28, 0xAF, 0xF3, 0xC2, 0xCC, 0x31, 0x0B}), "B31CCC2F3AF284C");
  EXPECT_EQ(keyIdText({}), "0");
}

TEST(PublicKeyText, MalformedKeysAreRefused) {
  // 2 + 40 bytes make the right 42, so the size check passes and the algorithm bytes are what is
  // refused.
  const std::string otherAlgorithm = "Xd" + std::string(40, 'k');
  const struct {
    const char* name;
    std::string key;
    const char* reason;
  } rows[] = {
      {"empty", "", "the public key is empty"},
      {"not base64", "not a key!", "is not base64 of a 42-byte minisign key"},
      {"too short", "RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP/DS+dVX", "is not base64 of a 42-byte"},
      {"another algorithm", toBase64(otherAlgorithm.data(), otherAlgorithm.size()), "is not an Ed25519 minisign key"},
      {"two lines without a comment", "a\nb", "neither a key line nor a minisign public key file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PublicKey key;
    const Status status = parsePublicKey(row.key, key);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    // verifySignature passes the reason on.
    EXPECT_NE(verifySignature(row.key, "x", "m").reason().find(row.reason), std::string::npos);
  }
}

}  // namespace
