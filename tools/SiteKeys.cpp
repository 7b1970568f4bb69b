/*
 * Signs, checks and publishes the keys documents of a site and removes old ones. A document is
 * identified by the SHA-256 of its bytes: that digest names its copy and its signatures below the
 * keys folder, while the fixed entry holds the bytes of the one being served. Signature checks go
 * through acceptKeysDocument with a SiteReader over the folder, which can take the signatures of a
 * document not yet published from memory. publishKeysDocument runs those checks, takes the site's
 * lock, compares serials, places the files and last of all clears out what is no longer kept.
 */
#include "SiteKeys.h"

#include "Posix.h"
#include "Sha256.h"
#include "SiteLayout.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

namespace {

using sitefiles::exists;
using sitefiles::isRegularFile;
using sitefiles::join;
using sitefiles::namesIn;
using sitefiles::readFixedName;
using sitefiles::Say;

// Reads the site's files by their layout names, as launchers fetch them.
SiteReader siteReader(const std::string& siteFolder) {
  // The folder is captured by value because the reader is returned and used after this call has
  // ended.
  return [siteFolder](const std::string& path, std::size_t maxBytes, std::string& bytes) {
    return posix::readSmallFile(join(siteFolder, path), maxBytes, bytes);
  };
}

// The same, with `document`'s signatures taken from `signatures` (not yet
// in the site).
SiteReader readerWith(const std::string& siteFolder, const std::string& document, const std::string& signatures) {
  // Only the signature path of this very document is answered from memory. Any other path, such as
  // that of an earlier rotation, is still read from the site.
  const std::string own = site::keysSignaturesPath(sha256Hex(document));
  const SiteReader fromSite = siteReader(siteFolder);
  return [own, signatures, fromSite](const std::string& path, std::size_t maxBytes, std::string& bytes) {
    if (path != own) return fromSite(path, maxBytes, bytes);
    bytes = signatures;
    return Status::Ok();
  };
}

std::string serialText(const std::string& document) {
  KeysDocument read;
  return readKeysDocument(document, read) ? "serial " + std::to_string(read.serial) : "unreadable";
}

// Removes the keys documents that are neither `served`, among the `keep`
// newest, nor a rotation (next-roots), their signatures, and temporary files
// of a stopped publish below keys/ and beside keys.json.
Status removeUnkeptDocuments(const std::string& siteFolder, const std::string& served, unsigned keep, const Say& say) {
  // A first pass learns which documents exist, a second removes files. Only a document that reads
  // and whose bytes hash to its own name enters the map; a file whose digest is not in it is left
  // alone, unless it is a temporary one.
  const std::string folder = join(siteFolder, site::kKeysFolder);
  std::map<std::string, KeysDocument> documents;  // by digest
  for (const std::string& name : namesIn(folder)) {
    const std::string digest = site::keysNameDigest(name);
    // Signature files carry a digest in their names too, but they are no documents and are skipped
    // here; the second pass removes them along with the document they belong to.
    if (digest.empty() || name != digest + site::kKeysSuffix) continue;
    std::string bytes;
    KeysDocument document;
    if (posix::readSmallFile(join(folder, name), MAX_KEYS_DOCUMENT_BYTES, bytes) &&
        readKeysDocument(bytes, document) && sha256Hex(bytes) == digest)
      documents[digest] = document;
  }
  std::vector<std::pair<std::uint64_t, std::string>> bySerial;
  for (const auto& [digest, document] : documents) bySerial.push_back({document.serial, digest});
  // Sorting through reverse iterators puts the highest serial first. With serials 5, 7, 8 and 9,
  // keep 2 and serial 5 served, 9 and 8 stay as the newest and 5 as the served one, so only 7
  // goes, unless it names next roots.
  std::sort(bySerial.rbegin(), bySerial.rend());
  std::set<std::string> kept{sha256Hex(served)};
  for (std::size_t i = 0; i < bySerial.size() && i < keep; ++i) kept.insert(bySerial[i].second);
  for (const auto& [digest, document] : documents)
    if (document.nextRoots) kept.insert(digest);

  // Stops at the first failed removal. Files already removed stay removed, and a later publish
  // goes on with the rest.
  const auto remove = [&](const std::string& relative, const std::string& why) {
    if (Status removed = posix::removeDurably(join(siteFolder, relative)); !removed) return removed;
    say("removed " + relative + why);
    return Status::Ok();
  };
  const std::string prefix = std::string(site::kKeysFolder) + "/";
  for (const std::string& name : namesIn(folder)) {
    const std::string digest = site::keysNameDigest(name);
    // "<H>.json.XXXXXX", "<H>.minisig.XXXXXX": a write that was stopped.
    const std::string finalName = name.size() > 7 ? name.substr(0, name.size() - 7) : "";
    // Cutting seven characters, the dot and the six after it, gives the name the write was meant
    // for. Shorter names give an empty string. Temporary files go whatever document they belong
    // to, which relies on the caller holding the lock: otherwise one could be another publish's
    // write in progress.
    if (!site::keysNameDigest(finalName).empty() && site::isTemporaryOf(name, finalName)) {
      if (Status removed = remove(prefix + name, " (left by a stopped publish)"); !removed) return removed;
    } else if (!digest.empty() && documents.count(digest) && !kept.count(digest)) {
      if (Status removed = remove(prefix + name, " (of a keys document no longer kept)"); !removed) return removed;
    }
  }
  for (const std::string& name : namesIn(siteFolder))
    if (site::isTemporaryOf(name, site::kKeysEntry))
      if (Status removed = remove(name, " (left by a stopped publish)"); !removed) return removed;
  return Status::Ok();
}

}  // namespace

Status readSiteKeysDocument(const std::string& siteFolder, std::string& bytes) {
  return readFixedName(siteFolder, site::kKeysEntry, MAX_KEYS_DOCUMENT_BYTES, bytes);
}

// Gives the rootsFrom value for a document that follows `previous`. If serial 4 names next roots,
// serial 5 gets the digest of 4; serial 6, made after a 5 that names none, copies that same digest
// from 5. The link therefore points at the latest rotation, and it is empty when there is no
// previous document.
std::string rootsFromAfter(const std::string& previous) {
  if (previous.empty()) return "";
  KeysDocument read;
  if (Status form = readKeysDocument(previous, read); !form)
    throw std::invalid_argument("the previous keys document: " + form.reason());
  return read.nextRoots ? sha256Hex(previous) : read.rootsFrom;
}

std::string addRootSignature(const std::string& signatures, const SecretKey& key, const std::string& document,
                             const std::string& fileName, std::time_t now) {
  KeysDocument read;
  if (Status form = readKeysDocument(document, read); !form) throw std::invalid_argument(form.reason());
  std::vector<SignatureFile> present;
  if (Status parsed = parseSignatureSet(signatures, present); !parsed)
    throw std::invalid_argument("the signatures so far: " + parsed.reason());
  const std::string signature = signMessage(key, document, trustedCommentFor(read.serial, now, fileName));
  // The others' signatures as they were written, this key's replaced.
  std::string set;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < signatures.size();) {
    const auto end = std::min(signatures.find('\n', start), signatures.size());
    if (!std::string(signatures, start, end - start).empty()) lines.push_back(signatures.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < present.size(); ++i) {
    // Signing again with the same key drops its earlier signature here, and the new one is added
    // after those of the other keys.
    if (present[i].keyId == key.keyId) continue;
    for (std::size_t line = 4 * i; line < 4 * i + 4 && line < lines.size(); ++line) set += lines[line] + "\n";
  }
  set += signature;
  if (set.size() > MAX_SIGNATURE_SET_BYTES || present.size() + 1 > MAX_SIGNATURES_IN_A_SET)
    throw std::invalid_argument("the signatures would be more than a launcher reads");
  return set;
}

std::vector<Finding> checkKeysDocument(const std::string& document, const std::string& signatures,
                                       const std::string& siteFolder, const RootSet& roots, std::time_t now) {
  std::vector<Finding> findings;
  KeysDocument read;
  // Nothing below can be judged without the parsed fields, so a document that does not read yields
  // this single finding.
  if (Status form = readKeysDocument(document, read); !form) {
    findings.push_back({true, "keys document: " + form.reason()});
    return findings;
  }
  std::string ids;
  for (const std::string& line : read.releaseKeys) {
    PublicKey key;
    if (parsePublicKey(line, key)) ids += (ids.empty() ? "" : ", ") + keyIdText(key.keyId);
  }
  findings.push_back({false, "keys document: serial " + std::to_string(read.serial) + ", release key ids " + ids +
                                 (read.nextRoots ? ", names " + std::to_string(read.nextRoots->keys.size()) +
                                                       " next roots (threshold " +
                                                       std::to_string(read.nextRoots->threshold) + ")"
                                                 : "")});
  if (Status fresh = checkKeysExpiry(read, now); fresh)
    findings.push_back({false, "keys document: expires " + read.expiresText});
  else
    findings.push_back({true, "keys document: " + fresh.reason()});

  // The signatures as a launcher checks them before the expiry (which is
  // its own finding above).
  KeysAcceptance accepted;
  // The time given is one second before the document's own expiry, so an expired document still
  // has its signatures judged: with an expiry at 1000 the check runs as of 999. The reader hands
  // over the signatures from the argument, which lets this run before they are in the site.
  const Status signedOk =
      acceptKeysDocument(KeysTrust{"", roots}, document, readerWith(siteFolder, document, signatures),
                         read.expires - 1, accepted);
  if (signedOk) {
    std::string rotations;
    for (const std::uint64_t serial : accepted.rotations) rotations += " " + std::to_string(serial);
    findings.push_back({false, "keys document: signed by root key ids " + accepted.signers +
                                   (rotations.empty() ? "" : " after the rotations of the serials" + rotations)});
  } else {
    findings.push_back({true, "keys document: " + signedOk.reason()});
  }
  return findings;
}

std::vector<Finding> checkSiteKeys(const std::string& siteFolder, const RootSet* roots, std::time_t now,
                                   std::string* releaseKeys) {
  std::vector<Finding> findings;
  // Cleared before anything can return, so the caller gets an empty string when the document is
  // missing or does not read, and not keys left from an earlier call.
  if (releaseKeys) releaseKeys->clear();
  std::string document;
  if (Status read = readSiteKeysDocument(siteFolder, document); !read) {
    findings.push_back({true, std::string(site::kKeysEntry) + ": " + read.reason()});
    return findings;
  }
  // A site without a keys document is no problem and gives no findings.
  if (document.empty()) return findings;
  KeysDocument read;
  if (readKeysDocument(document, read) && releaseKeys) *releaseKeys = joinedKeys(read.releaseKeys);

  const std::string digest = sha256Hex(document);
  std::string copy, signatures;
  // The served bytes must also lie under their digest name, since a later document refers to a
  // rotation by digest and not through the fixed entry.
  if (!posix::readSmallFile(join(siteFolder, site::keysDocumentPath(digest)), MAX_KEYS_DOCUMENT_BYTES, copy) ||
      copy != document)
    findings.push_back({true, std::string(site::kKeysEntry) + ": " + site::keysDocumentPath(digest) +
                                  " is missing or holds other bytes; launchers that follow a rotation fail"});
  if (Status got = posix::readSmallFile(join(siteFolder, site::keysSignaturesPath(digest)), MAX_SIGNATURE_SET_BYTES,
                                        signatures);
      !got)
    findings.push_back({true, std::string(site::kKeysEntry) + ": its signatures " + site::keysSignaturesPath(digest) +
                                  ": " + got.reason()});
  if (roots) {
    for (Finding finding : checkKeysDocument(document, signatures, siteFolder, *roots, now)) {
      // Swaps the leading words "keys document" for the entry's file name. This needs every
      // message of checkKeysDocument to start with exactly those words; one that starts otherwise
      // would lose its first 13 characters.
      finding.message = std::string(site::kKeysEntry) + finding.message.substr(std::string("keys document").size());
      findings.push_back(finding);
    }
  } else if (Status fresh = read.serial ? checkKeysExpiry(read, now) : Status::Failure("it does not read"); !fresh) {
    findings.push_back({true, std::string(site::kKeysEntry) + ": " + fresh.reason()});
  } else {
    findings.push_back({false, std::string(site::kKeysEntry) + ": serial " + std::to_string(read.serial) +
                                   ", expires " + read.expiresText + " (its signatures are checked with --root-keys)"});
  }
  return findings;
}

Status requireNamedReleaseKey(const std::string& siteFolder, const std::string& publicKeyLine, std::time_t now) {
  std::string document;
  if (Status read = readSiteKeysDocument(siteFolder, document); !read) return read;
  // Without a keys document the site restricts no key, so any release key passes.
  if (document.empty()) return Status::Ok();
  KeysDocument read;
  if (Status form = readKeysDocument(document, read); !form)
    return Status::Failure("the site's " + std::string(site::kKeysEntry) + ": " + form.reason());
  PublicKey key;
  if (Status parsed = parsePublicKey(publicKeyLine, key); !parsed) return parsed;
  // Both the id and the key itself must match, as an equal id alone does not prove it is the same
  // key. A listed line that does not parse counts as no match.
  const bool named = std::any_of(read.releaseKeys.begin(), read.releaseKeys.end(), [&](const std::string& line) {
    PublicKey listed;
    return parsePublicKey(line, listed) && listed.keyId == key.keyId && listed.key == key.key;
  });
  if (!named)
    return Status::Failure("the site's keys document (serial " + std::to_string(read.serial) +
                           ") does not name the key id " + keyIdText(key.keyId) +
                           ": launchers built with root keys refuse what it signs; publish a keys document that "
                           "names it first (morv-manifest keys make, sign, publish)");
  // The first four characters of checkKeysExpiry's reason give way to "the site's ". The wording
  // there and this number have to change together, and substr throws std::out_of_range for a
  // reason shorter than four characters.
  if (Status fresh = checkKeysExpiry(read, now); !fresh)
    return Status::Failure("the site's " + fresh.reason().substr(4) +
                           ": launchers built with root keys refuse every manifest until a new one is published");
  return Status::Ok();
}

Status publishKeysDocument(const std::string& document, const std::string& signatures,
                           const KeysPublishSettings& settings, const Say& say) {
  const std::string& siteFolder = settings.siteFolder;
  if (settings.keep < 1) throw std::invalid_argument("a site keeps at least the keys document it serves (--keep 1)");

  // Everything that can refuse the document does so before the site changes.
  for (const Finding& finding : checkKeysDocument(document, signatures, siteFolder, settings.roots, settings.now))
    if (finding.problem) return Status::Failure("will not publish it: " + finding.message);
  KeysDocument read;
  (void)readKeysDocument(document, read);  // checked above
  // Comes after the checks, so a refused document does not even create the folder.
  if (!posix::makeFolders(join(siteFolder, site::kKeysFolder), 0755))
    return posix::failure(errno, "making the folder " + join(siteFolder, site::kKeysFolder));
  // Held until the function returns, so the serial compared below cannot be overtaken by another
  // publish, and the removal at the end meets no other publish's files.
  sitefiles::SiteLock lock;
  if (Status locked = lock.acquire(siteFolder); !locked) return locked;
  std::string served;
  if (Status got = readSiteKeysDocument(siteFolder, served); !got) return got;
  KeysDocument servedRead;
  // A different document needs a higher serial: with 7 served, another 7 is refused and 8 goes on.
  // The very same bytes pass, which lets a stopped publish be run again to complete it. A served
  // document that does not read has no serial to compare and does not block its replacement.
  if (!served.empty() && served != document && readKeysDocument(served, servedRead) &&
      servedRead.serial >= read.serial)
    return Status::Failure("the site serves the keys document of serial " + std::to_string(servedRead.serial) +
                           ", and launchers that saw it refuse " + std::to_string(read.serial) +
                           ": make one with a higher serial");

  const std::string digest = sha256Hex(document);
  // The document and its signatures go under their digest names before the fixed entry changes.
  // Whoever reads the new entry can then already fetch both, and a stop in between leaves the
  // previous document served.
  if (Status placed = sitefiles::placeImmutable(siteFolder, site::keysDocumentPath(digest), document, say); !placed)
    return placed;
  // The signatures' name comes from the document's digest, not from their own bytes. A second,
  // different set for the same document therefore meets a taken name and is refused.
  if (Status placed = sitefiles::placeImmutable(siteFolder, site::keysSignaturesPath(digest), signatures, say); !placed)
    return Status::Failure(placed.reason() + " (make a document with another serial or expiry to publish other "
                                             "signatures)");
  if (Status written = sitefiles::placeFixedName(siteFolder, site::kKeysEntry, document, say); !written) return written;
  say("serving the keys document of " + serialText(document));
  // Removal comes last, when the new document is already served. A failure here is returned
  // although the publish has taken effect, and running it again finds the files present and
  // retries the removal.
  return removeUnkeptDocuments(siteFolder, document, settings.keep, say);
}
