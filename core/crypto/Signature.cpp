/*
 * Turns minisign texts into fixed-size binary fields and checks a message against them.
 * verifySignature drives the rest: it initialises libsodium, parses the key and then the signature
 * file, compares their key ids, verifies the message's signature and finally the one over the
 * trusted comment. Each step returns at its first failure, and the caller's comment is written
 * only after the last check. Both parsers rely on fromBase64 accepting exact lengths only, so the
 * fixed offsets they copy from stay within their buffers.
 */
#include "Signature.h"

#include "Text.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace {

// The trailing space belongs to both prefixes: a line ending right after the colon does not match.
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";

// The text split at "\n", each line without a trailing "\r" (minisign's
// reading of its files).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound is inclusive so that text after the last line break counts as a line even when
  // empty: "a\n" gives "a" and "", and an empty text gives one empty line. The result therefore
  // has at least one element.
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
  // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, hence
  // the comparison with 0. The static local runs it once even with concurrent callers, and a
  // failure is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string toBase64(const void* data, std::size_t size) {
  // The encoded length includes the terminating NUL: 3 bytes need 5 characters here, and the
  // resize below brings the text back to 4.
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
  // `out` is written only here, so a refused text leaves the caller's buffer unchanged.
  std::memcpy(out, bytes.data(), size);
  return true;
}

std::string keyIdText(const KeyId& id) {
  // The id is stored lowest byte first, so it is reversed before printing: the bytes CB ED 76 45
  // 9B 06 0E 12 read "120E069B4576EDCB".
  const KeyId bigEndian{id[7], id[6], id[5], id[4], id[3], id[2], id[1], id[0]};
  const std::string text = hexText(bigEndian.data(), bigEndian.size(), true);
  // minisign prints the id as a number: no leading zeros.
  const auto first = text.find_first_not_of('0');
  // An id of eight zero bytes has no digit to start from and prints as "0".
  return first == std::string::npos ? "0" : text.substr(first);
}

std::array<std::uint8_t, 64> blake2b512(const std::string& message) {
  std::array<std::uint8_t, 64> hash{};
  // Makes the function usable on its own, without an earlier sodiumReady() by the caller.
  sodiumReady();
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return hash;
}

Status parsePublicKey(const std::string& text, PublicKey& key) {
  std::string line(trimmed(text));
  // Trimming has already removed outer line ends, so a lone key line has no "\n" left even if it
  // was read from a file. One that remains separates a comment line from the key line.
  if (line.find('\n') != std::string::npos) {
    // A whole .pub file: the key is the line after the untrusted comment.
    const auto lines = linesOf(line);
    if (lines.size() < 2 || !startsWith(lines[0], kUntrustedPrefix))
      return Status::Failure("the public key is neither a key line nor a minisign public key file");
    line = std::string(trimmed(lines[1]));
  }
  // Layout: 2 algorithm bytes, 8 of key id, 32 of key, 42 in all. The copies below start at
  // offsets 2 and 10 accordingly, and `key` is not touched until all checks have passed.
  unsigned char bytes[2 + 8 + 32];
  if (line.empty()) return Status::Failure("the public key is empty");
  if (!fromBase64(line, bytes, sizeof bytes))
    return Status::Failure("the public key '" + line + "' is not base64 of a 42-byte minisign key");
  if (bytes[0] != 'E' || bytes[1] != 'd')
    return Status::Failure("the public key '" + line + "' is not an Ed25519 minisign key");
  std::memcpy(key.keyId.data(), bytes + 2, 8);
  std::memcpy(key.key.data(), bytes + 10, 32);
  return Status::Ok();
}

Status parseSignatureFile(const std::string& text, SignatureFile& signature) {
  auto malformed = [](const std::string& why) { return Status::Failure("malformed signature file: " + why); };
  // Checked before splitting, so the work and memory spent on the lines are bounded.
  if (text.size() > MAX_SIGNATURE_FILE_BYTES)
    return malformed("larger than " + std::to_string(MAX_SIGNATURE_FILE_BYTES) + " bytes");
  const auto lines = linesOf(text);
  // A text with three lines and a final "\n" passes this count, because linesOf adds an empty
  // fourth line; the length check on the global signature then refuses it.
  if (lines.size() < 4) return malformed("it ends before its fourth line");
  if (!startsWith(lines[0], kUntrustedPrefix)) return malformed("its first line is not an untrusted comment");

  unsigned char main[2 + 8 + 64];
  if (!fromBase64(lines[1], main, sizeof main))
    return malformed("its second line is not base64 of an algorithm, a key id and a signature (74 bytes)");
  // The algorithm decides which bytes verifySignature checks: the hash or the message itself. From
  // here on `signature` is filled as fields are accepted, so after a failure it may be partly
  // written and must not be used.
  if (main[0] == 'E' && main[1] == 'D') {
    signature.prehashed = true;
  } else if (main[0] == 'E' && main[1] == 'd') {
    signature.prehashed = false;
  } else {
    return malformed("unknown signature algorithm (neither ED nor Ed)");
  }
  std::memcpy(signature.keyId.data(), main + 2, 8);
  std::memcpy(signature.signature.data(), main + 10, 64);

  if (!startsWith(lines[2], kTrustedPrefix)) return malformed("its third line is not a trusted comment");
  signature.trustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
  if (!fromBase64(lines[3], signature.globalSignature.data(), signature.globalSignature.size()))
    return malformed("its fourth line is not base64 of a 64-byte global signature");
  return Status::Ok();
}

Status verifySignature(const std::string& publicKeyText, const std::string& signatureFileText,
                       const std::string& message, std::string* trustedComment) {
  if (!sodiumReady()) return Status::Failure("libsodium cannot be initialised");
  PublicKey key;
  if (Status parsed = parsePublicKey(publicKeyText, key); !parsed) return parsed;
  // Told apart here because parseSignatureFile would only report an empty file as ending before
  // its fourth line.
  if (trimmed(signatureFileText).empty())
    return Status::Failure("the manifest is not signed (its signature file is empty)");
  SignatureFile signature;
  if (Status parsed = parseSignatureFile(signatureFileText, signature); !parsed) return parsed;

  // The ids only say which key is claimed; the proof is the verification below. Comparing them
  // first gives a signature by another key its own reason instead of a plain mismatch.
  if (signature.keyId != key.keyId)
    return Status::Failure("the manifest is signed with key id " + keyIdText(signature.keyId) +
                           ", the launcher trusts " + keyIdText(key.keyId));

  int verified;
  if (signature.prehashed) {
    const auto hash = blake2b512(message);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(),
                                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                           key.key.data());
  }
  if (verified != 0) return Status::Failure("the manifest's signature does not match its content");

  // Rebuilds the bytes the global signature covers: 64 raw signature bytes, then the comment
  // without its prefix. The length is passed explicitly because the signature may contain zero
  // bytes. Including it ties the comment to this signature, so a comment taken from another file
  // does not verify.
  std::string signedComment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signedComment += signature.trustedComment;
  if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()),
                                  signedComment.size(), key.key.data()) != 0)
    return Status::Failure("the trusted comment's signature does not match");

  if (trustedComment) *trustedComment = signature.trustedComment;
  return Status::Ok();
}
