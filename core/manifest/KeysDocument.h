// The keys document: which release keys may sign manifests now, certified
// by offline root keys. A launcher built with root keys (MANIFEST_ROOT_KEYS)
// takes a manifest only when a release key signed it that the newest keys
// document it accepted names; the publisher revokes a stolen release key by
// publishing a new document without it, and rotates the roots themselves
// through documents that the current roots sign. The one place that says
// what a keys document is, how it is written and when it is accepted, for
// the launcher (StartManifest.h) and the publisher's tool alike.
//
// A document's bytes are one JSON object:
//   "serial"        a whole number from 1, higher with every document
//   "expires"       "2027-01-31T00:00:00Z" (UTC): no launcher takes it later
//   "release-keys"  the minisign key lines of the keys that sign manifests
//                   now (at least one)
//   "next-roots"    optional: {"keys": [key lines], "threshold": k}, the
//                   root keys that sign the documents after this one (a
//                   root rotation)
//   "roots-from"    optional: the SHA-256 text of the document whose
//                   next-roots sign this one (absent: the roots the
//                   launcher was built with)
// Other members are ignored. Its signatures are minisign signatures of
// exactly those bytes, one per root holder (`minisign -Sm keys.json -s
// root.key` on an offline machine), one after another in one signature set
// (Minisign.h). It is valid under a root set of n keys and threshold k when
// at least k different keys of the set made a good signature.
//
// Nothing here throws on any input; every function may be called from any
// thread.
#pragma once

#include "Status.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// No keys document is larger (a few hundred bytes per key).
inline constexpr std::size_t MAX_KEYS_DOCUMENT_BYTES = 64 * 1024;
// How many rotations a launcher follows back from the newest document.
inline constexpr int MAX_ROOT_ROTATIONS_FOLLOWED = 16;

// Root keys and how many of them must sign.
struct RootSet {
  std::vector<std::string> keys;  // minisign key lines
  unsigned threshold = 1;
  bool operator==(const RootSet& other) const { return keys == other.keys && threshold == other.threshold; }
};

// Reads root keys given as key lines separated by blanks (as
// MANIFEST_ROOT_KEYS holds them) with their threshold. Fails for a key that
// does not read (parsePublicKey's reason), a key given twice, and a
// threshold outside 1 to the number of keys.
Status readRootSet(const std::string& keyLines, unsigned threshold, RootSet& roots);

// The key lines of `roots` joined by one blank.
std::string joinedKeys(const std::vector<std::string>& keys);

struct KeysDocument {
  std::uint64_t serial = 0;
  std::time_t expires = 0;
  std::string expiresText;               // as written
  std::vector<std::string> releaseKeys;  // key lines
  std::optional<RootSet> nextRoots;
  std::string rootsFrom;                 // a SHA-256 text; "" when absent
};

// Reads and checks a document's form. Failures name the member: "the keys
// document is not JSON: ...", "the keys document has no serial (serial)",
// "the keys document's release key 'X' is not ...", "the keys document's
// next-roots threshold must be from 1 to 3, not 4", ...
Status readKeysDocument(const std::string& bytes, KeysDocument& document);

// The bytes of `document` as the publisher's tool writes it (members in
// the order above, two blanks of indentation, a line end at the end).
// readKeysDocument reads them back.
std::string keysDocumentText(const KeysDocument& document);

// Checks that at least roots.threshold different keys of `roots` made a
// good signature of exactly `bytes` in `signatureSet`. Signatures by other
// keys are not counted (nor is a second one by the same key). On success
// `signers` (when given) receives the key ids that signed, e.g. "A, B". A
// failure names how many of the roots signed and what else was found:
//   "the keys document is signed by 1 of the 3 root keys the launcher
//    trusts (key id A), it needs 2; it is also signed by key id X, which is
//    not one of them"
//   "...; the signature by root key id B does not match"
Status checkRootSignatures(const RootSet& roots, const std::string& signatureSet, const std::string& bytes,
                           std::string* signers = nullptr);

// What a launcher trusts about its keys: the newest keys document it
// accepted (its exact bytes; empty when none) and the root set that signs
// the documents after it.
struct KeysTrust {
  std::string document;
  RootSet roots;
};

// Reads a file of an update site by its layout name (SiteLayout.h), at most
// `maxBytes`: over HTTP in the launcher, from the site's folder in the
// publisher's tool. Ok with the bytes, or the failure.
using SiteReader = std::function<Status(const std::string& path, std::size_t maxBytes, std::string& bytes)>;

struct KeysAcceptance {
  KeysTrust trust;           // to keep: the document accepted and the roots for the next one
  KeysDocument document;     // the document accepted, read
  bool unchanged = false;    // the same bytes as the trust's document: nothing was checked but the expiry
  std::string signers;       // the root key ids that signed it (when checked)
  std::vector<std::uint64_t> rotations;  // the serials of the rotations followed on the way, oldest first
};

// Accepts `bytes` (the site's keys.json) as the newest keys document, given
// `trust`:
//  - the same bytes as trust.document are taken as they are, unless expired
//    at `now` (nothing is read, no signature checked);
//  - otherwise the document must read, have a serial above trust.document's
//    (a lower one was served again: "the keys document's serial 2 is lower
//    than 3, the newest accepted before"; an equal one with other bytes is
//    refused too), not be expired at `now`, and be signed by trust.roots
//    (checkRootSignatures, its signatures read as keys/<its SHA-256>.minisig);
//  - when those signatures do not suffice and the document names
//    "roots-from", the document named there (keys/<H>.json, whose bytes must
//    have that SHA-256, with a lower serial and next-roots) is accepted first
//    the same way, without the rules of serial and expiry (an older document
//    that passes the roots on), and its next-roots must sign this one: a
//    root rotation, followed step by step, through documents that the
//    roots current at each step signed, at most MAX_ROOT_ROTATIONS_FOLLOWED;
//  - after a document that names next-roots, those sign the next document.
// On success `accepted` holds the new trust. On failure `unreachable` (when
// given) says whether it was a read through `read` that failed (no
// signatures, a document of the chain missing or unreachable), which a start
// survives while its kept document is valid; every other failure is a
// refusal of the document, its reason naming what was wrong.
Status acceptKeysDocument(const KeysTrust& trust, const std::string& bytes, const SiteReader& read, std::time_t now,
                          KeysAcceptance& accepted, bool* unreachable = nullptr);

// The document's expiry against `now`: "the keys document (serial 4)
// expired at 2027-01-31T00:00:00Z (the time here is ...)".
Status checkKeysExpiry(const KeysDocument& document, std::time_t now);
