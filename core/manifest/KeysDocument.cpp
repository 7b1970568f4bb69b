/*
 * Reads, writes and accepts the document that names the current release keys. Acceptance checks
 * the form first, then compares with the document kept from before, then the expiry, and only then
 * fetches signatures. If the trusted roots did not sign it, two functions that call each other
 * walk back through earlier rotations until one is signed by those roots, and carry the new roots
 * forward on the way back. Results are built in local values and handed over on success, so a
 * refused document leaves the caller's trust as it was.
 */
#include "KeysDocument.h"

#include "ManifestAcceptance.h"
#include "Manifest.h"
#include "Minisign.h"
#include "Sha256.h"
#include "SiteLayout.h"
#include "UtcTime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace {

// Also handed to the shared expiry and signature checks, so that their messages name the same
// subject.
const char kSubject[] = "the keys document";

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item gets " and ", the ones between get ", ": for three items, i = 1 adds the comma
    // and i = 2 the word.
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// Reads a list of key lines at `what`: an array of strings that are key
// lines, at least one, no key id twice.
Status readKeyLines(const nlohmann::json& value, const std::string& what, std::vector<std::string>& keys) {
  // A null value is not an array, so it is refused here too; that makes a list read through this
  // function mandatory.
  if (!value.is_array() || value.empty())
    return Status::Failure(std::string(kSubject) + "'s " + what + " must be a list of at least one key line, not " +
                           value.dump());
  // Collected apart from the output, which keeps its old value when a later item fails.
  std::vector<std::string> lines;
  std::set<KeyId> ids;
  for (const nlohmann::json& item : value) {
    if (!item.is_string())
      return Status::Failure(std::string(kSubject) + "'s " + what + " holds " + item.dump() + ", not a key line");
    PublicKey key;
    if (Status parsed = parsePublicKey(item.get<std::string>(), key); !parsed)
      return Status::Failure(std::string(kSubject) + "'s " + what + ": " + parsed.reason());
    // Ids are compared, not texts: two lines with different keys but one id are refused, since a
    // signature names its key by id alone.
    if (!ids.insert(key.keyId).second)
      return Status::Failure(std::string(kSubject) + "'s " + what + " name the key id " + keyIdText(key.keyId) +
                             " twice");
    lines.push_back(item.get<std::string>());
  }
  keys = std::move(lines);
  return Status::Ok();
}

// A threshold from 1 to `count`.
Status readThreshold(const nlohmann::json& value, std::size_t count, const std::string& what, unsigned& threshold) {
  // The sign is tested before the value is read as unsigned, because -1 would turn into a huge
  // number. A fraction such as 2.0 is no integer to the JSON library and is refused as well.
  const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!whole || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > count)
    return Status::Failure(std::string(kSubject) + "'s " + what + " must be from 1 to " + std::to_string(count) +
                           ", not " + value.dump());
  threshold = static_cast<unsigned>(value.get<std::uint64_t>());
  return Status::Ok();
}

// One document of a rotation chain, with the roots that sign it checked.
Status acceptSigned(const RootSet& roots, const std::string& bytes, const KeysDocument& document,
                    const SiteReader& read, int depth, RootSet& signingRoots, KeysAcceptance& accepted,
                    bool& unreachable);

// The signatures of the document `bytes`, read through `read`.
Status readSignatures(const std::string& bytes, const SiteReader& read, std::string& signatures, bool& unreachable) {
  // The path comes from the hash of the document's own bytes, so a changed document looks for its
  // signatures under another name and never meets those of its predecessor.
  const std::string path = site::keysSignaturesPath(sha256Hex(bytes));
  if (Status got = read(path, MAX_SIGNATURE_SET_BYTES, signatures); !got) {
    // Set for failed reads alone; a bad signature or form leaves it as it is, which lets the
    // caller tell the two kinds of failure apart.
    unreachable = true;
    return Status::Failure("the signatures of the keys document cannot be read: " + got.reason());
  }
  return Status::Ok();
}

// The document named by `digest` (a roots-from link), read and accepted
// with the roots that precede it: an older document that names next-roots.
Status acceptRootsFrom(const RootSet& roots, const std::string& digest, std::uint64_t laterSerial,
                       const SiteReader& read, int depth, RootSet& nextRoots, KeysAcceptance& accepted,
                       bool& unreachable) {
  // The depth starts at 0 and grows by one with each step back, so depths 0 to 15 are followed and
  // 16 is refused before anything more is read.
  if (depth >= MAX_ROOT_ROTATIONS_FOLLOWED)
    return Status::Failure("the keys document's roots come through more than " +
                           std::to_string(MAX_ROOT_ROTATIONS_FOLLOWED) + " rotations");
  std::string bytes;
  if (Status got = read(site::keysDocumentPath(digest), MAX_KEYS_DOCUMENT_BYTES, bytes); !got) {
    unreachable = true;
    return Status::Failure("the keys document of a root rotation cannot be read: " + got.reason());
  }
  // The digest written in the later document decides which bytes are meant, whatever the reader
  // returned for that path.
  if (sha256Hex(bytes) != digest)
    return Status::Failure("the keys document served as " + site::keysDocumentPath(digest) +
                           " has another SHA-256: " + sha256Hex(bytes));
  KeysDocument rotation;
  if (Status form = readKeysDocument(bytes, rotation); !form)
    return Status::Failure("the keys document of a root rotation: " + form.reason());
  // Must precede the dereference of nextRoots at the end of this function.
  if (!rotation.nextRoots)
    return Status::Failure("the keys document " + digest + " (serial " + std::to_string(rotation.serial) +
                           ") is named as roots-from but names no next-roots");
  // Serials fall strictly along the chain: below serial 5, a rotation of serial 4 passes and
  // another 5 does not.
  if (rotation.serial >= laterSerial)
    return Status::Failure("the keys document of a root rotation has the serial " + std::to_string(rotation.serial) +
                           ", not lower than " + std::to_string(laterSerial));
  RootSet signing;
  // The rotation is checked against the same starting roots, and may itself lead further back if
  // they did not sign it.
  if (Status ok = acceptSigned(roots, bytes, rotation, read, depth + 1, signing, accepted, unreachable); !ok)
    return Status::Failure("the root rotation of serial " + std::to_string(rotation.serial) + ": " + ok.reason());
  // Added after the recursive call returns, which gives the oldest first: for a document 5 reached
  // through 4 and 2, the list becomes 2, 4.
  accepted.rotations.push_back(rotation.serial);
  nextRoots = *rotation.nextRoots;
  return Status::Ok();
}

// Tries the given roots first and follows roots-from only when they do not suffice. On success
// signingRoots is the set that really signed, which may be newer than the one passed in.
Status acceptSigned(const RootSet& roots, const std::string& bytes, const KeysDocument& document,
                    const SiteReader& read, int depth, RootSet& signingRoots, KeysAcceptance& accepted,
                    bool& unreachable) {
  std::string signatures;
  if (Status got = readSignatures(bytes, read, signatures, unreachable); !got) return got;
  std::string signers;
  const Status direct = checkRootSignatures(roots, signatures, bytes, &signers);
  if (direct) {
    signingRoots = roots;
    accepted.signers = signers;
    return direct;
  }
  // With no rotation to follow, the count of signatures under the given roots is the whole reason.
  if (document.rootsFrom.empty()) return direct;
  // Signed by roots that a rotation named: that rotation first.
  RootSet rotated;
  if (Status ok = acceptRootsFrom(roots, document.rootsFrom, document.serial, read, depth, rotated, accepted,
                                  unreachable);
      !ok)
    return Status::Failure(direct.reason() + "; and " + ok.reason());
  // The signatures read above are checked again under the rotated roots, without a second read.
  if (Status ok = checkRootSignatures(rotated, signatures, bytes, &signers); !ok)
    return Status::Failure(ok.reason() + " (the roots named by the rotation of serial " +
                           std::to_string(accepted.rotations.back()) + ")");
  // Written after the chain has been followed: the recursion stored the rotation's signers in
  // accepted, and this document's own must replace them.
  signingRoots = rotated;
  accepted.signers = signers;
  return Status::Ok();
}

}  // namespace

std::string joinedKeys(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) text += (text.empty() ? "" : " ") + key;
  return text;
}

Status readRootSet(const std::string& keyLines, unsigned threshold, RootSet& roots) {
  std::vector<std::string> keys;
  std::set<KeyId> ids;
  const char* blanks = " \t\r\n";
  for (auto start = keyLines.find_first_not_of(blanks); start != std::string::npos;
       start = keyLines.find_first_not_of(blanks, start)) {
    // The last word has no blank after it, so the search gives npos, which min turns into the
    // text's size. In "A  B" the words span 0 to 1 and 3 to 4, and the next search from 4 ends the
    // loop.
    const auto end = std::min(keyLines.find_first_of(blanks, start), keyLines.size());
    const std::string line = keyLines.substr(start, end - start);
    start = end;
    PublicKey key;
    if (Status parsed = parsePublicKey(line, key); !parsed) return parsed;
    if (!ids.insert(key.keyId).second) return Status::Failure("the root key id " + keyIdText(key.keyId) + " is given twice");
    keys.push_back(line);
  }
  // Comes before the threshold test, whose message would otherwise ask for a number from 1 to 0.
  if (keys.empty()) return Status::Failure("no root key is given");
  if (threshold < 1 || threshold > keys.size())
    return Status::Failure("the root threshold must be from 1 to " + std::to_string(keys.size()) + ", not " +
                           std::to_string(threshold));
  roots.keys = std::move(keys);
  roots.threshold = threshold;
  return Status::Ok();
}

Status readKeysDocument(const std::string& bytes, KeysDocument& document) {
  // Tested before parsing, so the parser's work is bounded by the size limit.
  if (bytes.size() > MAX_KEYS_DOCUMENT_BYTES)
    return Status::Failure(std::string(kSubject) + " is larger than " + std::to_string(MAX_KEYS_DOCUMENT_BYTES) +
                           " bytes");
  nlohmann::json json;
  try {
    // The parser reports bad input by throwing; the exception is turned into a failure here, so
    // callers deal with Status alone.
    json = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return Status::Failure(std::string(kSubject) + " is not JSON: " + error.what());
  }
  if (!json.is_object()) return Status::Failure(std::string(kSubject) + " is not a JSON object");

  KeysDocument read;
  ManifestFreshness freshness;
  if (Status fresh = readSerialAndExpiry(json, kSubject, "", freshness); !fresh) return fresh;
  read.serial = freshness.serial;
  read.expires = freshness.expires;
  read.expiresText = freshness.expiresText;
  if (Status keys = readKeyLines(member(json, "release-keys"), "release-keys", read.releaseKeys); !keys) return keys;

  const nlohmann::json& next = member(json, "next-roots");
  // A null next-roots counts as no rotation; anything else must be a complete root set, as half of
  // one would leave the following documents without a usable rule.
  if (!next.is_null()) {
    if (!next.is_object())
      return Status::Failure(std::string(kSubject) + "'s next-roots must be an object of keys and threshold, not " +
                             next.dump());
    RootSet roots;
    if (Status keys = readKeyLines(member(next, "keys"), "next-roots keys", roots.keys); !keys) return keys;
    if (Status threshold = readThreshold(member(next, "threshold"), roots.keys.size(), "next-roots threshold",
                                         roots.threshold);
        !threshold)
      return threshold;
    read.nextRoots = std::move(roots);
  }
  const nlohmann::json& from = member(json, "roots-from");
  if (!from.is_null()) {
    // The type is tested first because reading a string from another JSON type throws.
    if (!from.is_string() || !isSha256Text(from.get<std::string>()))
      return Status::Failure(std::string(kSubject) + "'s roots-from must be a SHA-256 text (64 lowercase "
                                                     "hexadecimal digits), not " +
                             from.dump());
    read.rootsFrom = from.get<std::string>();
  }
  document = std::move(read);
  return Status::Ok();
}

std::string keysDocumentText(const KeysDocument& document) {
  // ordered_json: the members in the order of the format, for people who read it.
  nlohmann::ordered_json json;
  json["serial"] = document.serial;
  // The written text is used, not the numeric expires, so whoever fills in a document must set
  // expiresText.
  json["expires"] = document.expiresText;
  json["release-keys"] = document.releaseKeys;
  if (document.nextRoots) {
    nlohmann::ordered_json next;
    next["keys"] = document.nextRoots->keys;
    next["threshold"] = document.nextRoots->threshold;
    json["next-roots"] = next;
  }
  if (!document.rootsFrom.empty()) json["roots-from"] = document.rootsFrom;
  // Signatures cover exact bytes, indentation and final line end included, so text written anew
  // needs signatures of its own unless it is identical.
  return json.dump(2) + "\n";
}

Status checkRootSignatures(const RootSet& roots, const std::string& signatureSet, const std::string& bytes,
                           std::string* signers) {
  std::vector<PublicKey> keys;
  if (Status parsed = parsePublicKeys(joinedKeys(roots.keys), keys); !parsed) return parsed;
  std::vector<SignatureFile> signatures;
  if (Status parsed = parseSignatureSet(signatureSet, signatures); !parsed) return parsed;

  // Each signature ends as good, by a key outside the set, or by a root key but not matching; the
  // last two serve the failure message only.
  std::vector<std::string> good, strangers, bad;
  std::set<KeyId> counted;
  for (const SignatureFile& signature : signatures) {
    const std::string id = keyIdText(signature.keyId);
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const PublicKey& root) { return root.keyId == signature.keyId; });
    if (key == keys.end()) {
      if (std::find(strangers.begin(), strangers.end(), id) == strangers.end()) strangers.push_back(id);
    } else if (Status verified = verifySignatureWith(*key, signature, bytes, kSubject); !verified) {
      bad.push_back(id);
    } else if (counted.insert(signature.keyId).second) {
      good.push_back(id);
    }
  }
  // Enough good signatures suffice, even when strangers or signatures that do not match stand
  // beside them.
  if (good.size() >= roots.threshold) {
    if (signers) *signers = listed(good);
    return Status::Ok();
  }
  std::string reason = std::string(kSubject) + " is signed by " + std::to_string(good.size()) + " of the " +
                       std::to_string(keys.size()) + " root keys the launcher trusts";
  if (!good.empty()) reason += " (key id " + listed(good) + ")";
  reason += ", it needs " + std::to_string(roots.threshold);
  if (!strangers.empty())
    reason += "; it is also signed by key id " + listed(strangers) +
              (strangers.size() == 1 ? ", which is not one of them" : ", which are not among them");
  if (!bad.empty()) reason += "; the signature by root key id " + listed(bad) + " does not match";
  return Status::Failure(reason);
}

Status checkKeysExpiry(const KeysDocument& document, std::time_t now) {
  // The expiry moment itself is already too late: the document is valid up to the second before
  // it.
  if (now < document.expires) return Status::Ok();
  return Status::Failure(std::string(kSubject) + " (serial " + std::to_string(document.serial) + ") expired at " +
                         document.expiresText + " (the time here is " + utcTimeText(now) + ")");
}

Status acceptKeysDocument(const KeysTrust& trust, const std::string& bytes, const SiteReader& read, std::time_t now,
                          KeysAcceptance& accepted, bool* unreachable) {
  bool unreached = false;
  KeysAcceptance result;
  // Every return goes through here, so both outputs are set in one place: unreachable is cleared
  // on success and on refusals, and accepted is written on success only. The status is computed
  // before result is moved from, which matters because document refers into it.
  const auto done = [&](Status status) {
    if (unreachable) *unreachable = !status && unreached;
    if (status) accepted = std::move(result);
    return status;
  };
  if (Status form = readKeysDocument(bytes, result.document); !form) return done(form);
  const KeysDocument& document = result.document;

  // An empty kept document means none was accepted yet. On this path signers and rotations stay
  // empty, and the roots are carried over unchanged.
  if (!trust.document.empty() && bytes == trust.document) {
    result.unchanged = true;
    result.trust = trust;
    return done(checkKeysExpiry(document, now));
  }
  KeysDocument kept;
  if (!trust.document.empty() && readKeysDocument(trust.document, kept)) {
    // Decided before any signature is fetched: with serial 3 kept, 2 is refused as older, 3 with
    // other bytes as a conflict, and 4 goes on to the checks below.
    if (document.serial < kept.serial)
      return done(Status::Failure(std::string(kSubject) + "'s serial " + std::to_string(document.serial) +
                                  " is lower than " + std::to_string(kept.serial) +
                                  ", the newest accepted before (an older keys document served again)"));
    if (document.serial == kept.serial)
      return done(Status::Failure(std::string(kSubject) + " has the serial " + std::to_string(document.serial) +
                                  " of the one accepted before, but other bytes"));
  }
  if (Status fresh = checkKeysExpiry(document, now); !fresh) return done(fresh);

  RootSet signing;
  // Starts from the kept roots, so a launcher that missed several rotations catches up through the
  // chain in one call.
  if (Status ok = acceptSigned(trust.roots, bytes, document, read, 0, signing, result, unreached); !ok)
    return done(ok);
  // The exact bytes are kept because the next call compares them byte for byte to recognise an
  // unchanged document.
  result.trust.document = bytes;
  // Without next-roots, the set that signed stays in force. After a followed rotation that is the
  // rotated set, so later documents under it need no walk back.
  result.trust.roots = document.nextRoots ? *document.nextRoots : signing;
  return done(Status::Ok());
}
