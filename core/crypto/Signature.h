// Ed25519 signatures in the minisign tool's formats (libsodium): the public
// key of a deployment, the ".minisig" file published beside the manifest,
// and the check that the manifest's bytes are what the publisher signed.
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
// Every function here is safe on arbitrary input (a failure with its
// reason, never a crash) and may be called from any thread.
#pragma once

#include "Status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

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

// Reads a public key given as its key line, or as a whole minisign .pub
// file (an "untrusted comment:" line, then the key line). Surrounding
// blanks and line ends are ignored.
Status parsePublicKey(const std::string& text, PublicKey& key);

// No signature file is larger: minisign's trusted comments stop at 8 KiB.
// A download of one can stop there too.
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 16 * 1024;

// Reads a signature file; failures read "malformed signature file: ...".
Status parseSignatureFile(const std::string& text, SignatureFile& signature);

// Checks that `signatureFileText` is a signature of exactly `message` by
// the key in `publicKeyText` (a key line or a .pub file): the key ids
// match, the signature matches the bytes, the global signature matches the
// signature and the trusted comment. On success `trustedComment` (when
// given) receives the trusted comment's text; on failure it is left as it
// was. Reasons name what did not check out:
//   "the manifest is not signed (its signature file is empty)"
//   "malformed signature file: ..."
//   "the manifest is signed with key id X, the launcher trusts Y"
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
