// minisign's formats and Ed25519, through libsodium: the one place that
// reads and writes public keys, secret keys and signature files, checks a
// signature (the launcher: is this manifest what the publisher signed?) and
// makes one (the publisher's tool: keygen and sign). Keys and signatures go
// both ways between this code and the minisign tool.
//
// A public key line is base64 of "Ed" + an 8-byte key id + the 32-byte
// Ed25519 key. A signature file has four lines:
//   untrusted comment: <anything, not covered by any signature>
//   <base64 of the algorithm ("ED" or "Ed"), the key id, 64-byte signature>
//   trusted comment: <text>
//   <base64 of the 64-byte global signature>
// "ED" signs the BLAKE2b-512 of the message, the legacy "Ed" the message
// itself; the global signature covers the 64 signature bytes followed by the
// trusted comment's text. Lines may end in "\n" or "\r\n"; anything after
// the fourth line is ignored, as minisign does.
//
// The reading and checking half is safe on arbitrary input (a failure with
// its reason, never a crash). Every function may be called from any thread.
#pragma once

#include "Status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct SignatureFile {
  bool prehashed = true;  // "ED": over BLAKE2b-512 of the message; false: legacy "Ed"
  KeyId keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> globalSignature{};
};

// A key id as minisign prints it: the 8 bytes as a little-endian number in
// uppercase hexadecimal without leading zeros ("120E069B4576EDCB",
// "B31CCC2F3AF284C").
std::string keyIdText(const KeyId& id);

// The ids of several keys, in their order: "A", "A and B", "A, B and C".
std::string keyIdsText(const std::vector<PublicKey>& keys);

// Reads a public key given as its key line, or as a whole minisign .pub
// file (an "untrusted comment:" line, then the key line). Surrounding
// blanks and line ends are ignored.
Status parsePublicKey(const std::string& text, PublicKey& key);

// Reads the keys a launcher trusts: a whole minisign .pub file (one key),
// or one or more key lines on one line, separated by blanks (a deployment
// that rotates its key trusts the old and the new one for a while).
// Surrounding blanks and line ends are ignored. On
// failure `keys` is left as it was and the reason is parsePublicKey's for
// the first key that does not read, or names a key id that two different
// keys share. A key given twice counts once.
Status parsePublicKeys(const std::string& text, std::vector<PublicKey>& keys);

// No signature file is larger: minisign's trusted comments stop at 8 KiB.
// A download of one can stop there too.
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 16 * 1024;

// Reads a signature file; failures read "malformed signature file: ...".
Status parseSignatureFile(const std::string& text, SignatureFile& signature);

// A set of signature files written one after another, each minisign's four
// lines (blank lines between them are skipped): what several key holders'
// `minisign -S` give when joined with cat. No set is larger than
// MAX_SIGNATURE_SET_BYTES or holds more than MAX_SIGNATURES_IN_A_SET.
inline constexpr std::size_t MAX_SIGNATURE_SET_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_SIGNATURES_IN_A_SET = 32;

// Reads a signature set into `signatures` (in the order written; none for a
// text of blanks). On failure `signatures` is left as it was and the
// reason reads "malformed signature file: ..." naming the place ("the
// signature 2 of 3: ...").
Status parseSignatureSet(const std::string& text, std::vector<SignatureFile>& signatures);

// Checks `signature` with `key` (the caller matched their key ids): the
// signature over exactly `message`, then the global signature over the
// signature and the trusted comment. `subject` names what was signed in
// the reason: "<subject>'s signature does not match its content", "the
// trusted comment's signature does not match". On success `trustedComment`
// (when given) receives the trusted comment.
Status verifySignatureWith(const PublicKey& key, const SignatureFile& signature, const std::string& message,
                           const std::string& subject, std::string* trustedComment = nullptr);

// Checks that `signatureFileText` is a signature of exactly `message` by
// one of the keys in `publicKeyText` (parsePublicKeys: a .pub file, or key
// lines separated by blanks): the one whose key id the signature names
// checks the signature over the bytes, and the global signature over the
// signature and the trusted comment. On success `trustedComment` (when
// given) receives the trusted comment's text; on failure it is left as it
// was. Reasons name what did not check out:
//   "the manifest is not signed (its signature file is empty)"
//   "malformed signature file: ..."
//   "the manifest is signed with key id X, the launcher trusts Y"
//     (with several keys: "... trusts Y and Z", "... trusts X, Y and Z")
//   "the manifest's signature does not match its content"
//   "the trusted comment's signature does not match"
Status verifySignature(const std::string& publicKeyText, const std::string& signatureFileText,
                       const std::string& message, std::string* trustedComment = nullptr);

// The BLAKE2b-512 of `message`: the bytes that an "ED" signature covers.
std::array<std::uint8_t, 64> blake2b512(const std::string& message);

// libsodium's base64 (standard alphabet, with padding) of `size` bytes, and
// its inverse: true when all of `text` is base64 of exactly `size` bytes (no
// blanks, no character outside the alphabet, no stray padding bits).
std::string toBase64(const void* data, std::size_t size);
bool fromBase64(const std::string& text, void* out, std::size_t size);

// Initialises libsodium once for the process; false when it cannot be used.
bool sodiumReady();

// The publisher's half: key pairs, secret key files, signing.
//
// Secret keys written here are not encrypted (as `minisign -G -W` writes
// them): the file itself is the secret, kept with mode 0600 on the
// publisher's offline signing machine. Secret key files encrypted with a
// password (plain `minisign -G`) are read too, given the password.

struct SecretKey {
  KeyId keyId{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's form: seed, then public key
  ~SecretKey();                           // wipes the secret
};

struct KeyPairTexts {
  std::string publicKeyFile;  // "untrusted comment: minisign public key <ID>\n<key line>\n"
  std::string secretKeyFile;  // "untrusted comment: ...\n<base64 of the 158-byte key>\n"
  std::string keyId;          // as keyIdText prints it
};

// A new key pair with a random key id. Throws std::runtime_error when
// libsodium cannot be used.
KeyPairTexts generateKeyPair();

// Reads a minisign secret key file. `askPassword` is called only for an
// encrypted key and returns its password. Throws std::invalid_argument
// naming what is wrong: not a minisign secret key, an unknown algorithm, a
// wrong password (the key's checksum does not match).
SecretKey readSecretKey(const std::string& fileText, const std::function<std::string()>& askPassword);

// The public key line of `key` (what MANIFEST_PUBLIC_KEY is set to).
std::string publicKeyLine(const SecretKey& key);

// A minisign signature file for `message` (algorithm "ED": Ed25519 over
// its BLAKE2b-512), with `trustedComment` (one line) under the global
// signature. Throws std::invalid_argument for a comment with a line break.
std::string signMessage(const SecretKey& key, const std::string& message, const std::string& trustedComment);
