/*
 * Fetches the manifest and, when a public key is set, requires a signature file stored beside it
 * under the same URL plus ".minisig". fetchSignedManifest gets the text, then the signature, and
 * leaves the verdict on both to acceptSignedManifest. The caller's manifest is assigned only after
 * acceptance, so a failure on this path leaves it unchanged.
 */
#include "TrustedManifest.h"

#include "DeploymentSettings.h"
#include "Manifest.h"
#include "Signature.h"
#include "SignedManifest.h"

#include <ctime>

namespace {

// Collects a signature file: small, so anything larger is refused early.
class SignatureCollector : public HttpReceiver {
 public:
  explicit SignatureCollector(const std::function<void()>& whileWaiting) : whileWaiting_(whileWaiting) {}

  bool OnResponse(long, std::int64_t contentLength) override {
    // An unknown length is negative and passes here; OnData then enforces the limit.
    tooLarge_ = contentLength > static_cast<std::int64_t>(MAX_SIGNATURE_FILE_BYTES);
    return !tooLarge_;
  }
  bool OnData(const char* data, std::size_t size) override {
    // Tested before appending, so body_ never grows beyond the limit.
    tooLarge_ = body_.size() + size > MAX_SIGNATURE_FILE_BYTES;
    if (tooLarge_) return false;
    body_.append(data, size);
    return true;
  }
  bool OnTick() override {
    if (whileWaiting_) whileWaiting_();
    return true;
  }
  const std::string& body() const { return body_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  // A reference, not a copy: the function has to outlive the collector.
  const std::function<void()>& whileWaiting_;
  bool tooLarge_ = false;
  std::string body_;
};

}  // namespace

Status fetchSignedManifest(const std::string& publicKey, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log) {
  std::string body;
  if (Status fetched = fetchManifestText(url, body, whileWaiting, options); !fetched) return fetched;

  const std::string signatureUrl = url + ".minisig";
  SignatureCollector collector(whileWaiting);
  const HttpResult fetched = httpGet(signatureUrl, collector, options);
  // Asked before the fetch status, because refusing the data also ends the transfer, and the
  // general message would hide the real reason.
  if (collector.tooLarge())
    return Status::Failure("the manifest's signature file at " + signatureUrl + " is larger than any signature file");
  // A 404 gets its own message, since it means the signature is absent rather than unreachable.
  if (fetched.httpStatus == 404)
    return Status::Failure("the manifest is not signed: the server has no " + signatureUrl + " (404)");
  if (!fetched.status) return Status::Failure("fetching the manifest's signature: " + fetched.status.reason());

  AcceptedManifest accepted;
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
  // Without a key the plain fetch is used, and dataFolder and log play no part.
  if (MANIFEST_PUBLIC_KEY[0] == '\0') return fetchManifest(url, manifest, whileWaiting, options);
  return fetchSignedManifest(MANIFEST_PUBLIC_KEY, url, dataFolder, manifest, whileWaiting, options, log);
}
