#include "StartManifest.h"

#include "DeploymentSettings.h"
#include "KeysRecord.h"
#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Sha256.h"
#include "SiteLayout.h"
#include "UtcTime.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace {

// One signature file at `signatureUrl`: Ok with its bytes, or the failure
// with the answer's HTTP status (404: there is none).
struct SignatureFetch {
  Status status;
  long httpStatus = 0;
  std::string bytes;
};

// A signature file's fetch as the start judges it: too large, or failed for
// another reason than 404, is a failure of its own.
SignatureFetch signatureFetchOf(const std::string& signatureUrl, const SmallBodyFetch& fetched, std::string bytes) {
  SignatureFetch result;
  result.httpStatus = fetched.httpStatus;
  result.bytes = std::move(bytes);
  if (fetched.tooLarge)
    result.status =
        Status::Failure("the manifest's signature file at " + signatureUrl + " is larger than any signature file");
  else if (!fetched.status && fetched.httpStatus != 404)
    result.status = Status::Failure("fetching the manifest's signature: " + fetched.status.reason());
  else
    result.status = fetched.status;
  return result;
}

SignatureFetch fetchSignatureFile(const std::string& signatureUrl, const std::function<void()>& whileWaiting,
                                  const HttpOptions& options, const RetryPolicy& retry) {
  std::string bytes;
  const SmallBodyFetch fetched =
      fetchSmallBody(signatureUrl, MAX_SIGNATURE_FILE_BYTES, bytes, whileWaiting, options, retry);
  return signatureFetchOf(signatureUrl, fetched, std::move(bytes));
}

// What a start fetches first, all in flight together: the manifest, the
// signature under its fixed name and, with root keys, the keys document.
// Only the manifest's failure ends the start here; the others are judged
// where they are used, in the order they always were.
struct FirstRound {
  Status manifest;
  std::string body;
  SignatureFetch fixedSignature;
  SmallBodyFetch keys;
  std::string keysEntry;
};

FirstRound fetchFirstRound(const std::string& url, bool withKeysDocument, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, const RetryPolicy& retry) {
  const std::string signatureUrl = site::fixedSignatureUrl(url);
  std::vector<SmallBodyRequest> requests{{url, MAX_MANIFEST_BYTES}, {signatureUrl, MAX_SIGNATURE_FILE_BYTES}};
  if (withKeysDocument) requests.push_back({site::urlOf(url, site::kKeysEntry), MAX_KEYS_DOCUMENT_BYTES});
  std::vector<std::string> texts;
  const std::vector<SmallBodyFetch> fetched = fetchSmallBodies(requests, texts, whileWaiting, options, retry);
  FirstRound round;
  round.manifest = fetched[0].tooLarge ? Status::Failure("the manifest at " + url + " is larger than 64 MiB")
                                       : fetched[0].status;
  round.body = std::move(texts[0]);
  round.fixedSignature = signatureFetchOf(signatureUrl, fetched[1], std::move(texts[1]));
  if (withKeysDocument) {
    round.keys = fetched[2];
    round.keysEntry = std::move(texts[2]);
  }
  return round;
}

// `options` with what is left of its deadline, counted from `started`: the
// manifest's deadline holds for the whole fetch, not for each request.
HttpOptions remainderOf(const HttpOptions& options, std::chrono::steady_clock::time_point started) {
  HttpOptions rest = options;
  if (options.deadline.count() > 0) {
    const auto left = options.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started);
    rest.deadline = std::max(left, std::chrono::milliseconds(1));
  }
  return rest;
}

// The signature of the manifest `body` fetched from `url`, and its
// acceptance against `publicKeys`; `keysNote` follows the reason of a
// manifest signed by a key that is not among them. `fixed` is the answer
// of the signature's fixed name, fetched beside the manifest.
Status acceptFetchedManifest(const std::string& publicKeys, const std::string& url, const std::string& body,
                             const SignatureFetch& fixed, const std::string& dataFolder, nlohmann::json& manifest,
                             const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log,
                             const RetryPolicy& retry, const std::string& keysNote = "") {
  const std::string fixedUrl = site::fixedSignatureUrl(url);
  const std::string digestUrl = site::urlOf(url, site::signaturePath(sha256Hex(body)));
  std::string signatureUrl = fixedUrl;
  SignatureFetch signature = fixed;
  // The fixed name's signature counts when it signs these very bytes. When
  // it does not (a cache kept one longer than the other), the signature
  // named by the manifest's digest decides: no cache can pair that one with
  // another manifest.
  if (!fixed.status || !verifySignature(publicKeys, fixed.bytes, body)) {
    signatureUrl = digestUrl;
    signature = fetchSignatureFile(digestUrl, whileWaiting, options, retry);
    if (!signature.status && signature.httpStatus == 404) {
      signatureUrl = fixedUrl;
      if (log) log->Record("no signature at " + digestUrl + " (404); taking " + signatureUrl);
      // The fixed name's answer, retries and all, is the one to judge.
      signature = fixed;
      if (!signature.status && signature.httpStatus == 404)
        return Status::Failure("the manifest is not signed: the server has no " + signatureUrl + " (404), nor " +
                               digestUrl + " (404)");
    }
  }
  if (!signature.status) return signature.status;

  AcceptedManifest accepted;
  if (Status ok = acceptSignedManifest(publicKeys, body, signature.bytes, dataFolder, std::time(nullptr), accepted);
      !ok) {
    const bool otherKey = ok.reason().rfind("the manifest is signed with key id ", 0) == 0;
    return otherKey && !keysNote.empty() ? Status::Failure(ok.reason() + " " + keysNote) : ok;
  }
  if (log) {
    log->Record("signed manifest accepted: serial " + std::to_string(accepted.serial) + ", trusted comment \"" +
                accepted.trustedComment + "\", signature " + signatureUrl);
    if (!accepted.serialNote.empty()) log->Record("note: " + accepted.serialNote);
  }
  manifest = std::move(accepted.manifest);
  return Status::Ok();
}

// The key ids of `keys` (key lines): "A, B".
std::string keyIdsOf(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& line : keys) {
    PublicKey key;
    text += (text.empty() ? "" : ", ") + (parsePublicKey(line, key) ? keyIdText(key.keyId) : std::string("?"));
  }
  return text;
}

// The keys document that the start goes on with: the site's, accepted
// against the kept trust (and kept in its place), or the kept one when the
// site's cannot be fetched and the kept one is still valid.
Status currentKeysDocument(const RootSet& roots, const std::string& url, const std::string& dataFolder,
                           const SmallBodyFetch& fetched, const std::string& entry,
                           const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log,
                           const RetryPolicy& retry, KeysDocument& document) {
  KeysTrust trust;
  std::string recordNote;
  if (Status read = readKeysRecord(dataFolder, roots, trust, &recordNote); !read) return read;
  if (log && !recordNote.empty()) log->Record("note: " + recordNote);
  const std::time_t now = std::time(nullptr);

  const std::string entryUrl = site::urlOf(url, site::kKeysEntry);
  Status status = fetched.status;
  bool unreachable = !fetched.status;
  if (fetched.tooLarge)
    status = Status::Failure("the keys document at " + entryUrl + " is larger than any keys document");
  KeysAcceptance accepted;
  if (fetched.status) {
    const SiteReader read = [&](const std::string& path, std::size_t maxBytes, std::string& bytes) {
      const std::string fileUrl = site::urlOf(url, path);
      const SmallBodyFetch got = fetchSmallBody(fileUrl, maxBytes, bytes, whileWaiting, options, retry);
      if (got.tooLarge) return Status::Failure(fileUrl + " is larger than " + std::to_string(maxBytes) + " bytes");
      return got.status;
    };
    status = acceptKeysDocument(trust, entry, read, now, accepted, &unreachable);
  }
  if (status) {
    document = accepted.document;
    if (!accepted.unchanged) {
      if (Status kept = writeKeysRecord(dataFolder, accepted.trust, roots); !kept) return kept;
      if (log) {
        std::string rotations;
        for (const std::uint64_t serial : accepted.rotations) rotations += " " + std::to_string(serial);
        log->Record("keys document accepted: serial " + std::to_string(document.serial) + ", expires " +
                    document.expiresText + ", signed by root key ids " + accepted.signers +
                    (rotations.empty() ? "" : ", after the root rotations of the serials" + rotations) +
                    "; release key ids " + keyIdsOf(document.releaseKeys));
      }
    } else if (log) {
      log->Record("keys document unchanged: serial " + std::to_string(document.serial) + ", release key ids " +
                  keyIdsOf(document.releaseKeys));
    }
    return Status::Ok();
  }
  if (!unreachable) return status;

  // The site's document cannot be had: the kept one while it is valid.
  const std::string why = "the keys document at " + entryUrl + " cannot be used (" + status.reason() + ")";
  KeysDocument kept;
  if (trust.document.empty() || !readKeysDocument(trust.document, kept))
    return Status::Failure(why + ", and none was accepted before");
  if (Status valid = checkKeysExpiry(kept, now); !valid)
    return Status::Failure(why + ", and the one accepted before cannot be used: " + valid.reason());
  if (log)
    log->Record("note: " + why + "; going on with the one accepted before (serial " + std::to_string(kept.serial) +
                ", expires " + kept.expiresText + ")");
  document = kept;
  return Status::Ok();
}

}  // namespace

Status fetchSignedManifest(const std::string& publicKeys, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log, const RetryPolicy& retry) {
  const auto started = std::chrono::steady_clock::now();
  FirstRound first = fetchFirstRound(url, false, whileWaiting, options, retry);
  if (!first.manifest) return first.manifest;
  return acceptFetchedManifest(publicKeys, url, first.body, first.fixedSignature, dataFolder, manifest, whileWaiting,
                               remainderOf(options, started), log, retry);
}

Status fetchRootSignedManifest(const RootSet& roots, const std::string& url, const std::string& dataFolder,
                               nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                               const HttpOptions& options, EventLog* log, const RetryPolicy& retry) {
  const auto started = std::chrono::steady_clock::now();
  FirstRound first = fetchFirstRound(url, true, whileWaiting, options, retry);
  if (!first.manifest) return first.manifest;
  KeysDocument keys;
  if (Status current = currentKeysDocument(roots, url, dataFolder, first.keys, first.keysEntry, whileWaiting,
                                           remainderOf(options, started), log, retry, keys);
      !current)
    return current;
  return acceptFetchedManifest(joinedKeys(keys.releaseKeys), url, first.body, first.fixedSignature, dataFolder,
                               manifest, whileWaiting, remainderOf(options, started), log, retry,
                               "(the release keys of the keys document, serial " + std::to_string(keys.serial) + ")");
}

Status fetchStartManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                          const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log) {
  if (MANIFEST_ROOT_KEYS[0] != '\0') {
    RootSet roots;
    // The build checked the keys; a failure here is a build that bypassed it.
    if (Status built = readRootSet(MANIFEST_ROOT_KEYS, MANIFEST_ROOT_THRESHOLD, roots); !built)
      return Status::Failure("the launcher's root keys: " + built.reason());
    return fetchRootSignedManifest(roots, url, dataFolder, manifest, whileWaiting, options, log);
  }
  if (MANIFEST_PUBLIC_KEY[0] == '\0') return fetchManifest(url, manifest, whileWaiting, options);
  return fetchSignedManifest(MANIFEST_PUBLIC_KEY, url, dataFolder, manifest, whileWaiting, options, log);
}
