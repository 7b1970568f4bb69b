/*
 * Builds and parses minisign key and signature texts in memory, with libsodium doing the
 * cryptography; no function here opens a file. A new key is laid out as a fixed block of bytes and
 * encoded as base64, and reading reverses this, undoing password encryption before the contents
 * are checked. The resulting SecretKey is what the public key line and the signatures are made
 * from. Bad input is reported by exceptions.
 */
#include "Signing.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace {

// The layout of a minisign secret key (158 bytes, after base64):
//   "Ed" | kdf "Sc" or "\0\0" | "B2" | salt[32] | opslimit LE[8] | memlimit LE[8]
//   | key id[8] | secret key[64] | checksum[32]
// Key id, secret key and checksum (104 bytes) are XORed with an scrypt
// stream of the password when kdf is "Sc". The checksum is BLAKE2b-256 of
// "Ed" | key id | secret key; minisign leaves it zero in an unencrypted key.
constexpr std::size_t kSecretFileBytes = 158;
// Each offset is the sum of the field sizes before it: 2 + 2 + 2 = 6 for the salt, then 6 + 32 =
// 38, 38 + 8 = 46, and so on up to 126 + 32 = 158. A change to one field moves all that follow.
constexpr std::size_t kSaltAt = 6, kOpsAt = 38, kMemAt = 46, kKeyIdAt = 54, kSecretAt = 62, kChecksumAt = 126;
constexpr std::size_t kEncryptedBytes = 104;  // key id, secret key, checksum

void requireSodium() {
  if (!sodiumReady()) throw std::runtime_error("libsodium cannot be initialised");
}

// Hashes the three parts in the order they are stored, without a key. Both writing and reading a
// key use it, so a change here would make existing key files fail their check.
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
  // Starts at the highest byte, so the result does not depend on the machine's byte order. Bytes
  // 00 00 10 00 00 00 00 00 give 0x10, then 0x1000, then 0x100000, which is 1048576.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::string publicKeyLineOf(const KeyId& keyId, const unsigned char* publicKey) {
  // 2 bytes of algorithm, 8 of key id and 32 of public key make 42, which base64 turns into 56
  // characters without padding.
  unsigned char bytes[42] = {'E', 'd'};
  std::memcpy(bytes + 2, keyId.data(), 8);
  std::memcpy(bytes + 10, publicKey, 32);
  return toBase64(bytes, sizeof bytes);
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(secret.data(), secret.size()); }

KeyPairTexts generateKeyPair() {
  requireSodium();
  SecretKey key;
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(publicKey, key.secret.data());
  // The key id is random and not derived from the key; it only tells which key a signature belongs
  // to.
  randombytes_buf(key.keyId.data(), key.keyId.size());

  // The two zero bytes after "Ed" mark the key as unencrypted. The initialiser also zeroes the
  // rest, so the salt and both limits stay zero.
  unsigned char file[kSecretFileBytes] = {'E', 'd', 0, 0, 'B', '2'};
  std::memcpy(file + kKeyIdAt, key.keyId.data(), 8);
  std::memcpy(file + kSecretAt, key.secret.data(), 64);
  // A real checksum is stored although the key is unencrypted, so readSecretKey can detect damage
  // to it.
  const auto checksum = checksumOf(key.keyId, key.secret);
  std::memcpy(file + kChecksumAt, checksum.data(), checksum.size());

  KeyPairTexts texts;
  texts.keyId = keyIdText(key.keyId);
  texts.publicKeyFile =
      "untrusted comment: minisign public key " + texts.keyId + "\n" + publicKeyLineOf(key.keyId, publicKey) + "\n";
  texts.secretKeyFile = "untrusted comment: minisign secret key " + texts.keyId +
                        ", NOT encrypted: keep this file offline\n" + toBase64(file, sizeof file) + "\n";
  sodium_memzero(file, sizeof file);
  return texts;
}

SecretKey readSecretKey(const std::string& fileText, const std::function<std::string()>& askPassword) {
  requireSodium();
  // The key line is the first line after the untrusted comment.
  const auto commentEnd = fileText.find('\n');
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (fileText.rfind("untrusted comment: ", 0) != 0 || commentEnd == std::string::npos)
    throw std::invalid_argument("not a minisign secret key file (no untrusted comment line)");
  std::string line = fileText.substr(commentEnd + 1);
  // Without a final line break, find returns npos and the whole rest is kept as the key line.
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
    // The salt and both limits come from the file, so the stream matches the one the key was
    // encrypted with.
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(), file + kSaltAt,
                                           littleEndian64(file + kOpsAt),
                                           static_cast<std::size_t>(littleEndian64(file + kMemAt))) != 0)
      throw std::invalid_argument("the secret key's password cannot be derived (out of memory?)");
    // XOR with the same stream restores the plain bytes in place, from offset 54 to 157. A wrong
    // password is not noticed here but by the checksum below.
    for (std::size_t i = 0; i < sizeof stream; ++i) file[kKeyIdAt + i] ^= stream[i];
    sodium_memzero(stream, sizeof stream);
  }

  SecretKey key;
  std::memcpy(key.keyId.data(), file + kKeyIdAt, 8);
  std::memcpy(key.secret.data(), file + kSecretAt, 64);
  const auto checksum = checksumOf(key.keyId, key.secret);
  const bool zeroChecksum = sodium_is_zero(file + kChecksumAt, 32);
  const bool checksumMatches = sodium_memcmp(checksum.data(), file + kChecksumAt, 32) == 0;
  // Both checksum results are taken before this wipe, and the wipe comes before the throws below,
  // so a rejected key does not stay in this buffer.
  sodium_memzero(file, sizeof file);
  // minisign leaves the checksum of an unencrypted key zero; an encrypted
  // key's checksum is how a wrong password shows.
  if (!checksumMatches && (encrypted || !zeroChecksum))
    throw std::invalid_argument(encrypted ? "wrong password for the secret key"
                                          : "the secret key is damaged (its checksum does not match)");
  // The secret's second half is its public key; a damaged file breaks that.
  unsigned char derived[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(derived, key.secret.data());
  unsigned char seedKey[crypto_sign_PUBLICKEYBYTES], seedSecret[crypto_sign_SECRETKEYBYTES];
  // The stored public key is compared with one computed afresh from the seed, the first 32 bytes.
  // For a key with a zero checksum, this is the only check on the key's contents.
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
  // A line break would end the comment early in the signature file and shift the global signature
  // from its expected line.
  if (trustedComment.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a trusted comment is one line");
  // The signature covers the 64-byte hash instead of the message, which the capital "ED" below
  // tells the verifier; the key files say "Ed".
  const auto hash = blake2b512(message);
  unsigned char main[2 + 8 + 64] = {'E', 'D'};
  std::memcpy(main + 2, key.keyId.data(), 8);
  crypto_sign_detached(main + 10, nullptr, hash.data(), hash.size(), key.secret.data());

  // The global signature covers the 64 raw signature bytes followed by the comment, so neither can
  // be swapped for one from another signature file.
  std::string signedComment(reinterpret_cast<const char*>(main + 10), 64);
  signedComment += trustedComment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signedComment.data()),
                       signedComment.size(), key.secret.data());
  return "untrusted comment: signature from morv-manifest secret key\n" + toBase64(main, sizeof main) +
         "\ntrusted comment: " + trustedComment + "\n" + toBase64(global, sizeof global) + "\n";
}
