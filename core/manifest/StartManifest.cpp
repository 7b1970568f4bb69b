#include "StartManifest.h"

#include "DeploymentSettings.h"
#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Sha256.h"

#include <ctime>

namespace {

// One signature file at `signatureUrl`: Ok with its bytes, or the failure
// with the answer's HTTP status (404: there is none).
struct SignatureFetch {
  Status status;
  long httpStatus = 0;
  std::string bytes;
};

SignatureFetch fetchSignatureFile(const std::string& signatureUrl, const std::function<void()>& whileWaiting,
                                  const HttpOptions& options, const RetryPolicy& retry) {
  SignatureFetch result;
  const SmallBodyFetch fetched =
      fetchSmallBody(signatureUrl, MAX_SIGNATURE_FILE_BYTES, result.bytes, whileWaiting, options, retry);
  result.httpStatus = fetched.httpStatus;
  if (fetched.tooLarge)
    result.status =
        Status::Failure("the manifest's signature file at " + signatureUrl + " is larger than any signature file");
  else if (!fetched.status && fetched.httpStatus != 404)
    result.status = Status::Failure("fetching the manifest's signature: " + fetched.status.reason());
  else
    result.status = fetched.status;
  return result;
}

}  // namespace

std::string manifestFolderUrl(const std::string& manifestUrl) {
  const std::string withoutQuery = manifestUrl.substr(0, manifestUrl.find_first_of("?#"));
  const auto scheme = withoutQuery.find("://");
  const auto pathStart = withoutQuery.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos) return withoutQuery + "/";
  return withoutQuery.substr(0, withoutQuery.rfind('/') + 1);
}

std::string digestSignatureUrl(const std::string& manifestUrl, const std::string& manifestBytes) {
  return manifestFolderUrl(manifestUrl) + "signatures/" + sha256Hex(manifestBytes) + ".minisig";
}

Status fetchSignedManifest(const std::string& publicKeys, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log, const RetryPolicy& retry) {
  std::string body;
  if (Status fetched = fetchManifestText(url, body, whileWaiting, options, retry); !fetched) return fetched;

  // The signature named by the manifest's digest first: a cache may keep
  // the fixed name's signature longer than the manifest, never this one.
  const std::string digestUrl = digestSignatureUrl(url, body);
  std::string signatureUrl = digestUrl;
  SignatureFetch signature = fetchSignatureFile(signatureUrl, whileWaiting, options, retry);
  if (!signature.status && signature.httpStatus == 404) {
    signatureUrl = url + ".minisig";
    if (log) log->Record("no signature at " + digestUrl + " (404); taking " + signatureUrl);
    signature = fetchSignatureFile(signatureUrl, whileWaiting, options, retry);
    if (!signature.status && signature.httpStatus == 404)
      return Status::Failure("the manifest is not signed: the server has no " + signatureUrl + " (404), nor " +
                             digestUrl + " (404)");
  }
  if (!signature.status) return signature.status;

  AcceptedManifest accepted;
  if (Status ok = acceptSignedManifest(publicKeys, body, signature.bytes, dataFolder, std::time(nullptr), accepted);
      !ok)
    return ok;
  if (log) {
    log->Record("signed manifest accepted: serial " + std::to_string(accepted.serial) + ", trusted comment \"" +
                accepted.trustedComment + "\", signature " + signatureUrl);
    if (!accepted.serialNote.empty()) log->Record("note: " + accepted.serialNote);
  }
  manifest = std::move(accepted.manifest);
  return Status::Ok();
}

Status fetchStartManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                          const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log) {
  if (MANIFEST_PUBLIC_KEY[0] == '\0') return fetchManifest(url, manifest, whileWaiting, options);
  return fetchSignedManifest(MANIFEST_PUBLIC_KEY, url, dataFolder, manifest, whileWaiting, options, log);
}
