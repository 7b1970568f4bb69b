/*
 * Reads minisign's text formats and checks or makes Ed25519 signatures with libsodium. To verify,
 * key and signature texts are split into lines, decoded from base64 and parsed into structures;
 * verifySignature then picks the key by its id and verifySignatureWith checks the message's
 * signature and the trusted comment's. To publish, a secret key is generated or read in its fixed
 * byte layout, and signMessage writes a text that parseSignatureFile accepts. The verifying half
 * reports failures as a Status, the publishing half throws.
 */
#include "Minisign.h"

#include "Text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";

// The text split at "\n", each line without a trailing "\r" (minisign's
// reading of its files).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes the end of the text, so a final newline yields one more, empty line:
  // "a\n" gives "a" and "". An empty text gives one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool sodiumReady() {
  // sodium_init returns 1 when the library was initialised before, which counts as ready too. The
  // static runs it once, with other threads waiting, and keeps the outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string toBase64(const void* data, std::size_t size) {
  // The encoded length includes the terminating NUL that sodium_bin2base64 writes: 42 bytes need
  // 56 characters and the NUL, 57 in all. The resize below cuts it off.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool fromBase64(const std::string& text, void* out, std::size_t size) {
  // libsodium's decoder reads some bytes outside the alphabet as letters of
  // it; one text per signature is accepted here, so those are refused first.
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  // Decoded into a buffer one byte larger, so that a longer text is told
  // apart from an exact one.
  std::vector<unsigned char> bytes(size + 1);
  std::size_t decoded = 0;
  // Without an end pointer, libsodium refuses any text it cannot decode whole.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      decoded != size)
    return false;
  // Reached only when the text decoded to exactly `size` bytes, so a failure leaves `out`
  // untouched.
  std::memcpy(out, bytes.data(), size);
  return true;
}

std::string keyIdText(const KeyId& id) {
  // The id is stored with its lowest byte first and printed as a number, hence the reversal: bytes
  // 01 02 03 04 05 06 07 08 print as "807060504030201".
  const KeyId bigEndian{id[7], id[6], id[5], id[4], id[3], id[2], id[1], id[0]};
  const std::string text = hexText(bigEndian.data(), bigEndian.size(), true);
  // minisign prints the id as a number: no leading zeros.
  const auto first = text.find_first_not_of('0');
  // An id of zero has no other digit to start from; without this case substr would get npos as its
  // position and throw.
  return first == std::string::npos ? "0" : text.substr(first);
}

std::array<std::uint8_t, 64> blake2b512(const std::string& message) {
  std::array<std::uint8_t, 64> hash{};
  sodiumReady();
  // Without a key and with 64 bytes of output this is plain BLAKE2b-512, the hash that a prehashed
  // minisign signature covers.
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return hash;
}

Status parsePublicKey(const std::string& text, PublicKey& key) {
  // Trimming comes first, so that a lone key line with a newline after it is not taken for a whole
  // file below.
  std::string line(trimmed(text));
  if (line.find('\n') != std::string::npos) {
    // A whole .pub file: the key is the line after the untrusted comment.
    const auto lines = linesOf(line);
    if (lines.size() < 2 || !startsWith(lines[0], kUntrustedPrefix))
      return Status::Failure("the public key is neither a key line nor a minisign public key file");
    line = std::string(trimmed(lines[1]));
  }
  unsigned char bytes[2 + 8 + 32];
  if (line.empty()) return Status::Failure("the public key is empty");
  if (!fromBase64(line, bytes, sizeof bytes))
    return Status::Failure("the public key '" + line + "' is not base64 of a 42-byte minisign key");
  if (bytes[0] != 'E' || bytes[1] != 'd')
    return Status::Failure("the public key '" + line + "' is not an Ed25519 minisign key");
  // After the two algorithm bytes come the key id (8 bytes) and the key (32 bytes). `key` is
  // written only once the checks above have passed.
  std::memcpy(key.keyId.data(), bytes + 2, 8);
  std::memcpy(key.key.data(), bytes + 10, 32);
  return Status::Ok();
}

// Accepts a single .pub file or key lines separated by blanks. The result is gathered in `parsed`
// and moved to `keys` at the end, so a failure leaves the caller's list as it was.
Status parsePublicKeys(const std::string& text, std::vector<PublicKey>& keys) {
  const std::string all(trimmed(text));
  // One slot for the single-file case; the list case clears it and adds key by key.
  std::vector<PublicKey> parsed(1);
  // Lines inside: a .pub file (parsePublicKey names anything else).
  if (all.find('\n') != std::string::npos || all.empty()) {
    if (Status one = parsePublicKey(all, parsed[0]); !one) return one;
  } else {
    parsed.clear();
    const char* blanks = " \t";
    for (auto start = all.find_first_not_of(blanks); start != std::string::npos;
         start = all.find_first_not_of(blanks, start)) {
      // For the last key find_first_of gives npos, which min turns into the text's size; the next
      // search from there finds nothing and ends the loop.
      const auto end = std::min(all.find_first_of(blanks, start), all.size());
      PublicKey key;
      if (Status one = parsePublicKey(all.substr(start, end - start), key); !one) return one;
      start = end;
      // A key given twice is trusted once; two keys under one id would make
      // the id name no key.
      const auto sameId = std::find_if(parsed.begin(), parsed.end(),
                                       [&key](const PublicKey& earlier) { return earlier.keyId == key.keyId; });
      if (sameId == parsed.end()) parsed.push_back(key);
      else if (sameId->key != key.key)
        return Status::Failure("two of the public keys have the key id " + keyIdText(key.keyId));
    }
  }
  keys = std::move(parsed);
  return Status::Ok();
}

// Fills `signature` as the lines are checked, so after a failure it may be partly written; use it
// only when the Status is Ok.
Status parseSignatureFile(const std::string& text, SignatureFile& signature) {
  auto malformed = [](const std::string& why) { return Status::Failure("malformed signature file: " + why); };
  if (text.size() > MAX_SIGNATURE_FILE_BYTES)
    return malformed("larger than " + std::to_string(MAX_SIGNATURE_FILE_BYTES) + " bytes");
  const auto lines = linesOf(text);
  // Three lines with a final newline also make four entries and pass here; the empty fourth is
  // then refused as base64 of the wrong length. Lines after the fourth are ignored.
  if (lines.size() < 4) return malformed("it ends before its fourth line");
  if (!startsWith(lines[0], kUntrustedPrefix)) return malformed("its first line is not an untrusted comment");

  unsigned char main[2 + 8 + 64];
  if (!fromBase64(lines[1], main, sizeof main))
    return malformed("its second line is not base64 of an algorithm, a key id and a signature (74 bytes)");
  if (main[0] == 'E' && main[1] == 'D') {
    // "ED" signs the BLAKE2b-512 hash of the message, "Ed" the message itself; verifySignatureWith
    // chooses what to check by this flag.
    signature.prehashed = true;
  } else if (main[0] == 'E' && main[1] == 'd') {
    signature.prehashed = false;
  } else {
    return malformed("unknown signature algorithm (neither ED nor Ed)");
  }
  std::memcpy(signature.keyId.data(), main + 2, 8);
  std::memcpy(signature.signature.data(), main + 10, 64);

  if (!startsWith(lines[2], kTrustedPrefix)) return malformed("its third line is not a trusted comment");
  // Blanks in the comment are kept, because the global signature covers its exact bytes; trimming
  // them here could make a valid signature fail.
  signature.trustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
  if (!fromBase64(lines[3], signature.globalSignature.data(), signature.globalSignature.size()))
    return malformed("its fourth line is not base64 of a 64-byte global signature");
  return Status::Ok();
}

Status parseSignatureSet(const std::string& text, std::vector<SignatureFile>& signatures) {
  if (text.size() > MAX_SIGNATURE_SET_BYTES)
    return Status::Failure("malformed signature file: a set of signatures larger than " +
                           std::to_string(MAX_SIGNATURE_SET_BYTES) + " bytes");
  std::vector<std::string> lines;
  // Blank lines are dropped before counting, so signature files may be joined with empty lines
  // between them without shifting the groups of four.
  for (std::string& line : linesOf(text))
    if (!trimmed(line).empty()) lines.push_back(std::move(line));
  // Rounds up, so that an incomplete last signature is parsed and reported: 4 lines give 1, 6 give
  // 2, and the second then fails for ending early. A text without lines gives 0 and ends as Ok
  // with an empty list.
  const std::size_t count = (lines.size() + 3) / 4;
  if (count > MAX_SIGNATURES_IN_A_SET)
    return Status::Failure("malformed signature file: more than " + std::to_string(MAX_SIGNATURES_IN_A_SET) +
                           " signatures in one set");
  std::vector<SignatureFile> parsed(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string file;
    for (std::size_t line = 4 * i; line < std::min(lines.size(), 4 * i + 4); ++line) file += lines[line] + "\n";
    if (Status one = parseSignatureFile(file, parsed[i]); !one) {
      const std::string place = "the signature " + std::to_string(i + 1) + " of " + std::to_string(count) + ": ";
      // Every failure of parseSignatureFile begins with this prefix; it is cut off there and put
      // before the place, so that it appears once.
      return Status::Failure("malformed signature file: " + place +
                             one.reason().substr(std::string("malformed signature file: ").size()));
    }
  }
  signatures = std::move(parsed);
  return Status::Ok();
}

std::string keyIdsText(const std::vector<PublicKey>& keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Three ids read "A, B and C", two read "A and B".
    if (i > 0) text += i + 1 == keys.size() ? " and " : ", ";
    text += keyIdText(keys[i].keyId);
  }
  return text;
}

// Does not compare key ids: the caller chooses the key, as verifySignature does. Both signatures
// must match before the trusted comment is handed out.
Status verifySignatureWith(const PublicKey& key, const SignatureFile& signature, const std::string& message,
                           const std::string& subject, std::string* trustedComment) {
  if (!sodiumReady()) return Status::Failure("libsodium cannot be initialised");
  int verified;
  if (signature.prehashed) {
    const auto hash = blake2b512(message);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(),
                                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                           key.key.data());
  }
  if (verified != 0) return Status::Failure(subject + "'s signature does not match its content");

  // The global signature covers the 64 bytes of the first signature followed by the comment. This
  // ties the comment to that signature, so a comment moved from another file does not match.
  std::string signedComment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signedComment += signature.trustedComment;
  if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()),
                                  signedComment.size(), key.key.data()) != 0)
    return Status::Failure("the trusted comment's signature does not match");

  if (trustedComment) *trustedComment = signature.trustedComment;
  return Status::Ok();
}

Status verifySignature(const std::string& publicKeyText, const std::string& signatureFileText,
                       const std::string& message, std::string* trustedComment) {
  if (!sodiumReady()) return Status::Failure("libsodium cannot be initialised");
  std::vector<PublicKey> keys;
  if (Status parsed = parsePublicKeys(publicKeyText, keys); !parsed) return parsed;
  // Tested on its own so that an unsigned manifest gets a clear reason, not a complaint about
  // missing lines.
  if (trimmed(signatureFileText).empty())
    return Status::Failure("the manifest is not signed (its signature file is empty)");
  SignatureFile signature;
  if (Status parsed = parseSignatureFile(signatureFileText, signature); !parsed) return parsed;

  // parsePublicKeys lets no two keys share an id, so the first match is the only one. The id
  // merely selects a key; whether the signature holds is decided below.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&signature](const PublicKey& trusted) { return trusted.keyId == signature.keyId; });
  if (key == keys.end())
    return Status::Failure("the manifest is signed with key id " + keyIdText(signature.keyId) +
                           ", the launcher trusts " + keyIdsText(keys));
  return verifySignatureWith(*key, signature, message, "the manifest", trustedComment);
}

// The publisher's half.

namespace {

// The layout of a minisign secret key (158 bytes, after base64):
//   "Ed" | kdf "Sc" or "\0\0" | "B2" | salt[32] | opslimit LE[8] | memlimit LE[8]
//   | key id[8] | secret key[64] | checksum[32]
// Key id, secret key and checksum (104 bytes) are XORed with an scrypt
// stream of the password when kdf is "Sc". The checksum is BLAKE2b-256 of
// "Ed" | key id | secret key; minisign leaves it zero in an unencrypted key.
constexpr std::size_t kSecretFileBytes = 158;
// Each offset is the sum of the fields before it: 2 + 2 + 2 = 6, then 38, 46, 54, 62 and 126; the
// 32-byte checksum ends at 158.
constexpr std::size_t kSaltAt = 6, kOpsAt = 38, kMemAt = 46, kKeyIdAt = 54, kSecretAt = 62, kChecksumAt = 126;
constexpr std::size_t kEncryptedBytes = 104;  // key id, secret key, checksum

void requireSodium() {
  if (!sodiumReady()) throw std::runtime_error("libsodium cannot be initialised");
}

// Hashing in three updates equals hashing the joined bytes, so their order is part of the format.
std::array<std::uint8_t, 32> checksumOf(const KeyId& keyId, const std::array<std::uint8_t, 64>& secret) {
  std::array<std::uint8_t, 32> checksum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, keyId.data(), keyId.size());
  crypto_generichash_update(&state, secret.data(), secret.size());
  crypto_generichash_final(&state, checksum.data(), checksum.size());
  return checksum;
}

std::uint64_t littleEndian64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  // Starts at the highest byte, the last one: bytes 01 02 followed by zeros give 2, then 2 * 256 +
  // 1 = 513.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::string publicKeyLineOf(const KeyId& keyId, const unsigned char* publicKey) {
  unsigned char bytes[42] = {'E', 'd'};
  std::memcpy(bytes + 2, keyId.data(), 8);
  std::memcpy(bytes + 10, publicKey, 32);
  return toBase64(bytes, sizeof bytes);
}

}  // namespace

// Runs on an exception too, so a key that readSecretKey rejects is also wiped from memory.
SecretKey::~SecretKey() { sodium_memzero(secret.data(), secret.size()); }

KeyPairTexts generateKeyPair() {
  requireSodium();
  SecretKey key;
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  // libsodium's 64-byte secret is the 32-byte seed followed by the public key; readSecretKey
  // relies on this when it compares the halves.
  crypto_sign_keypair(publicKey, key.secret.data());
  randombytes_buf(key.keyId.data(), key.keyId.size());

  // The bytes not listed are zero: no password method, salt or limits, which readSecretKey takes
  // as an unencrypted key.
  unsigned char file[kSecretFileBytes] = {'E', 'd', 0, 0, 'B', '2'};
  std::memcpy(file + kKeyIdAt, key.keyId.data(), 8);
  std::memcpy(file + kSecretAt, key.secret.data(), 64);
  const auto checksum = checksumOf(key.keyId, key.secret);
  std::memcpy(file + kChecksumAt, checksum.data(), checksum.size());

  KeyPairTexts texts;
  texts.keyId = keyIdText(key.keyId);
  texts.publicKeyFile =
      "untrusted comment: minisign public key " + texts.keyId + "\n" + publicKeyLineOf(key.keyId, publicKey) + "\n";
  texts.secretKeyFile = "untrusted comment: minisign secret key " + texts.keyId +
                        ", NOT encrypted: keep this file offline\n" + toBase64(file, sizeof file) + "\n";
  // sodium_memzero is not optimised away, as a plain memset of a buffer about to go out of scope
  // may be.
  sodium_memzero(file, sizeof file);
  return texts;
}

// Decodes the key line, removes the password stream if there is one, then checks the result before
// returning it. `askPassword` is called only for an encrypted key; an empty function stands for an
// empty password. Anything unacceptable throws.
SecretKey readSecretKey(const std::string& fileText, const std::function<std::string()>& askPassword) {
  requireSodium();
  // The key line is the first line after the untrusted comment.
  const auto commentEnd = fileText.find('\n');
  if (fileText.rfind("untrusted comment: ", 0) != 0 || commentEnd == std::string::npos)
    throw std::invalid_argument("not a minisign secret key file (no untrusted comment line)");
  std::string line = fileText.substr(commentEnd + 1);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();

  unsigned char file[kSecretFileBytes];
  if (!fromBase64(line, file, sizeof file))
    throw std::invalid_argument("not a minisign secret key file (its key line is not base64 of 158 bytes)");
  if (std::memcmp(file, "Ed", 2) != 0 || std::memcmp(file + 4, "B2", 2) != 0)
    throw std::invalid_argument("not an Ed25519 minisign secret key");

  const bool encrypted = std::memcmp(file + 2, "Sc", 2) == 0;
  if (!encrypted && std::memcmp(file + 2, "\0\0", 2) != 0)
    throw std::invalid_argument("the secret key is protected by an unknown method");
  if (encrypted) {
    const std::string password = askPassword ? askPassword() : std::string();
    unsigned char stream[kEncryptedBytes];
    // The salt and both cost limits come from the file, since the same stream arises only from the
    // values used at encryption. The call fails when the memory it needs is not available.
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(), file + kSaltAt,
                                           littleEndian64(file + kOpsAt),
                                           static_cast<std::size_t>(littleEndian64(file + kMemAt))) != 0)
      throw std::invalid_argument("the secret key's password cannot be derived (out of memory?)");
    // XOR with the same stream restores the plain bytes. The 104 bytes from offset 54 reach
    // exactly to the end at 158.
    for (std::size_t i = 0; i < sizeof stream; ++i) file[kKeyIdAt + i] ^= stream[i];
    sodium_memzero(stream, sizeof stream);
  }

  SecretKey key;
  std::memcpy(key.keyId.data(), file + kKeyIdAt, 8);
  std::memcpy(key.secret.data(), file + kSecretAt, 64);
  const auto checksum = checksumOf(key.keyId, key.secret);
  // Both comparisons read the stored checksum from `file`, so they must come before it is wiped.
  const bool zeroChecksum = sodium_is_zero(file + kChecksumAt, 32);
  const bool checksumMatches = sodium_memcmp(checksum.data(), file + kChecksumAt, 32) == 0;
  sodium_memzero(file, sizeof file);
  // minisign leaves the checksum of an unencrypted key zero; an encrypted
  // key's checksum is how a wrong password shows.
  if (!checksumMatches && (encrypted || !zeroChecksum))
    throw std::invalid_argument(encrypted ? "wrong password for the secret key"
                                          : "the secret key is damaged (its checksum does not match)");
  // The secret's second half is its public key; a damaged file breaks that.
  unsigned char derived[crypto_sign_PUBLICKEYBYTES];
  // This copies the stored second half, while the call below computes the public key afresh from
  // the seed in the first half; they agree only in an intact key. For a key with a zero checksum
  // this is the one test of the secret.
  crypto_sign_ed25519_sk_to_pk(derived, key.secret.data());
  unsigned char seedKey[crypto_sign_PUBLICKEYBYTES], seedSecret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(seedKey, seedSecret, key.secret.data());
  sodium_memzero(seedSecret, sizeof seedSecret);
  if (std::memcmp(derived, seedKey, sizeof derived) != 0)
    throw std::invalid_argument("the secret key is damaged (its two halves do not belong together)");
  return key;
}

std::string publicKeyLine(const SecretKey& key) {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(publicKey, key.secret.data());
  return publicKeyLineOf(key.keyId, publicKey);
}

std::string signMessage(const SecretKey& key, const std::string& message, const std::string& trustedComment) {
  requireSodium();
  // A line break would push the rest of the comment onto the fourth line, where the parser expects
  // the global signature.
  if (trustedComment.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a trusted comment is one line");
  const auto hash = blake2b512(message);
  // New signatures are always of the prehashed kind, so the hash is signed, not the message.
  unsigned char main[2 + 8 + 64] = {'E', 'D'};
  std::memcpy(main + 2, key.keyId.data(), 8);
  crypto_sign_detached(main + 10, nullptr, hash.data(), hash.size(), key.secret.data());

  std::string signedComment(reinterpret_cast<const char*>(main + 10), 64);
  // The same bytes in the same order as verifySignatureWith rebuilds them: first the signature,
  // then the comment without its prefix.
  signedComment += trustedComment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signedComment.data()),
                       signedComment.size(), key.secret.data());
  return "untrusted comment: signature from morv-manifest secret key\n" + toBase64(main, sizeof main) +
         "\ntrusted comment: " + trustedComment + "\n" + toBase64(global, sizeof global) + "\n";
}
