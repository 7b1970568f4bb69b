/*
 * Fetches the manifest text and its signature over HTTP, lets acceptSignedManifest judge the two
 * together, and hands the caller a manifest only after that has succeeded. fetchTrustedManifest
 * picks the route from the key compiled into the build: an empty key leads to plain fetchManifest,
 * any other to fetchSignedManifest.
 */
#include "TrustedManifest.h"

#include "DeploymentSettings.h"
#include "Manifest.h"
#include "Signature.h"
#include "SignedManifest.h"

#include <ctime>

Status fetchSignedManifest(const std::string& publicKey, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log) {
  std::string body;
  if (Status fetched = fetchManifestText(url, body, whileWaiting, options); !fetched) return fetched;

  const std::string signatureUrl = url + ".minisig";
  BodyCollector collector(MAX_SIGNATURE_FILE_BYTES, whileWaiting);
  const HttpResult fetched = httpGet(signatureUrl, collector, options);
  // Size and 404 are tested before the general status, so that each ends with its own reason and
  // not with the generic fetch failure below.
  if (collector.tooLarge())
    return Status::Failure("the manifest's signature file at " + signatureUrl + " is larger than any signature file");
  if (fetched.httpStatus == 404)
    return Status::Failure("the manifest is not signed: the server has no " + signatureUrl + " (404)");
  if (!fetched.status) return Status::Failure("fetching the manifest's signature: " + fetched.status.reason());

  AcceptedManifest accepted;
  // A signature covers exact bytes, so the body goes in as it was served, not parsed and written
  // out again.
  if (Status ok = acceptSignedManifest(publicKey, body, collector.body(), dataFolder, std::time(nullptr), accepted);
      !ok)
    return ok;
  if (log) {
    log->Record("signed manifest accepted: serial " + std::to_string(accepted.serial) + ", trusted comment \"" +
                accepted.trustedComment + "\"");
    if (!accepted.serialNote.empty()) log->Record("note: " + accepted.serialNote);
  }
  manifest = std::move(accepted.manifest);
  return Status::Ok();
}

Status fetchTrustedManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                            const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log) {
  // On the keyless route dataFolder and log are not used, so no serial is recorded here.
  if (MANIFEST_PUBLIC_KEY[0] == '\0') return fetchManifest(url, manifest, whileWaiting, options);
  return fetchSignedManifest(MANIFEST_PUBLIC_KEY, url, dataFolder, manifest, whileWaiting, options, log);
}
