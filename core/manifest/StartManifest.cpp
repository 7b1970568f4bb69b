#include "StartManifest.h"

#include "Deployment.h"
#include "DeploymentSettings.h"
#include "HttpClient.h"
#include "KeysRecord.h"
#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Sha256.h"
#include "SiteBases.h"
#include "SiteLayout.h"
#include "UtcTime.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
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


// Judges the first round fetched from `url` (its manifest came whole) as
// the build's trust says; `options` holds what is left of the deadline.
// Unsigned: the manifest parsed (a parse error thrown).
Status judgeFirstRound(const ManifestTrust& trust, const std::string& url, const FirstRound& first,
                       const std::string& dataFolder, nlohmann::json& manifest,
                       const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log,
                       const RetryPolicy& retry) {
  if (trust.roots) {
    KeysDocument keys;
    if (Status current = currentKeysDocument(*trust.roots, url, dataFolder, first.keys, first.keysEntry, whileWaiting,
                                             options, log, retry, keys);
        !current)
      return current;
    return acceptFetchedManifest(joinedKeys(keys.releaseKeys), url, first.body, first.fixedSignature, dataFolder,
                                 manifest, whileWaiting, options, log, retry,
                                 "(the release keys of the keys document, serial " + std::to_string(keys.serial) + ")");
  }
  if (!trust.publicKeys.empty())
    return acceptFetchedManifest(trust.publicKeys, url, first.body, first.fixedSignature, dataFolder, manifest,
                                 whileWaiting, options, log, retry);
  manifest = parseManifest(first.body);
  return Status::Ok();
}

// The race of the servers of one site for the first round (HttpPilot): each
// server's round is in flight until it ends; a server whose round fails is
// passed over, one that stays without a complete answer gets the next one
// started beside it, and the first whose manifest came whole wins.
class FirstRoundRace : public HttpPilot {
 public:
  using Clock = std::chrono::steady_clock;

  struct Server {
    std::string url;
    int attempts = 0;            // rounds started
    bool refused = false;        // passed over for good
    bool running = false;
    Clock::time_point notBefore;  // of its next round
    Clock::time_point started;
    std::string reason;          // of its last failure
    std::vector<std::size_t> ids;
    std::vector<std::unique_ptr<BodyCollector>> collectors;
    std::vector<HttpResult> results;
    std::size_t pending = 0;
  };

  FirstRoundRace(std::vector<Server>& servers, bool signature, bool keysDocument,
                 const std::function<void()>& whileWaiting, std::chrono::milliseconds raceAfter,
                 const RetryPolicy& retry, EventLog* log)
      : servers_(servers), signature_(signature), keysDocument_(keysDocument), whileWaiting_(whileWaiting),
        raceAfter_(raceAfter), retry_(retry), log_(log) {}

  // The server whose round won, or none.
  std::optional<std::size_t> winner() const { return winner_; }

  void OnStart(HttpFlight& flight) override { startNext(flight); }

  void OnEnded(HttpFlight& flight, std::size_t id, const HttpResult& result) override {
    for (std::size_t s = 0; s < servers_.size(); ++s) {
      Server& server = servers_[s];
      if (!server.running) continue;
      const auto slot = std::find(server.ids.begin(), server.ids.end(), id);
      if (slot == server.ids.end()) continue;
      server.results[slot - server.ids.begin()] = result;
      if (--server.pending == 0) roundEnded(flight, s);
      return;
    }
  }

  void OnTick(HttpFlight& flight) override {
    if (winner_) return;
    // Every server in flight has been silent for raceAfter: one more beside them.
    const auto now = Clock::now();
    bool anyRunning = false;
    for (const Server& server : servers_) {
      if (!server.running) continue;
      anyRunning = true;
      if (now - server.started < raceAfter_) return;
    }
    if (anyRunning) startNext(flight, true);
  }

  // The server that may start next (not refused, not running, its time
  // come), or none; `earliest` gets the time the first waiting one may.
  std::optional<std::size_t> nextServer(Clock::time_point& earliest) const {
    const auto now = Clock::now();
    earliest = Clock::time_point::max();
    std::optional<std::size_t> next;
    for (std::size_t s = 0; s < servers_.size(); ++s) {
      const Server& server = servers_[s];
      if (server.refused || server.running) continue;
      if (server.notBefore <= now) {
        // The fewest rounds first: an untried server before one tried again.
        if (!next || server.attempts < servers_[*next].attempts) next = s;
      } else {
        earliest = std::min(earliest, server.notBefore);
      }
    }
    return next;
  }

 private:
  void startNext(HttpFlight& flight, bool beside = false) {
    Clock::time_point earliest;
    const auto next = nextServer(earliest);
    if (!next) return;
    Server& server = servers_[*next];
    if (beside && log_) {
      std::string silent;
      for (const Server& other : servers_)
        if (other.running) silent += (silent.empty() ? "" : ", ") + site::folderUrl(other.url);
      log_->Record("no answer yet from " + silent + " after " + std::to_string(raceAfter_.count()) + " ms: asking " +
                   site::folderUrl(server.url) + " beside it");
    }
    std::vector<std::pair<std::string, std::size_t>> wanted{{server.url, MAX_MANIFEST_BYTES}};
    if (signature_) wanted.push_back({site::fixedSignatureUrl(server.url), MAX_SIGNATURE_FILE_BYTES});
    if (keysDocument_) wanted.push_back({site::urlOf(server.url, site::kKeysEntry), MAX_KEYS_DOCUMENT_BYTES});
    server.running = true;
    ++server.attempts;
    server.started = Clock::now();
    server.ids.clear();
    server.collectors.clear();
    server.results.assign(wanted.size(), HttpResult{});
    server.pending = wanted.size();
    for (const auto& [url, maxBytes] : wanted)
      server.collectors.push_back(std::make_unique<BodyCollector>(maxBytes, whileWaiting_));
    for (std::size_t k = 0; k < wanted.size(); ++k)
      server.ids.push_back(flight.add(HttpRequest{wanted[k].first, {}, server.collectors[k].get()}));
  }

  void roundEnded(HttpFlight& flight, std::size_t s) {
    Server& server = servers_[s];
    server.running = false;
    const HttpResult& manifest = server.results[0];
    if (manifest.status && !server.collectors[0]->tooLarge()) {
      winner_ = s;
      // The first good answer wins: the others' rounds are dropped, to be
      // asked again should this one's manifest be refused.
      for (Server& other : servers_) {
        if (!other.running) continue;
        for (const std::size_t id : other.ids) flight.drop(id);
        other.running = false;
        --other.attempts;
      }
      return;
    }
    server.reason = server.collectors[0]->tooLarge()
                        ? "the manifest at " + server.url + " is larger than 64 MiB"
                        : manifest.status.reason();
    if (manifest.transient && !server.collectors[0]->tooLarge() && server.attempts < retry_.attempts) {
      server.notBefore = Clock::now() + retryDelay(retry_, server.attempts, manifest.retryAfterSeconds);
      if (log_)
        log_->Record("manifest from " + site::folderUrl(server.url) + " not used: " + server.reason +
                     " (asked again later should the others fail)");
    } else {
      server.refused = true;
      if (log_) log_->Record("manifest from " + site::folderUrl(server.url) + " not used: " + server.reason);
    }
    bool anyRunning = false;
    for (const Server& other : servers_) anyRunning = anyRunning || other.running;
    if (!anyRunning) startNext(flight);
  }

  std::vector<Server>& servers_;
  const bool signature_;
  const bool keysDocument_;
  const std::function<void()>& whileWaiting_;
  const std::chrono::milliseconds raceAfter_;
  const RetryPolicy& retry_;
  EventLog* const log_;
  std::optional<std::size_t> winner_;
};

// The first round of the winning server, as the judges take it.
FirstRound firstRoundOf(const FirstRoundRace::Server& server, bool signature, bool keysDocument) {
  const auto fetchOf = [&](std::size_t k) {
    SmallBodyFetch fetched{server.results[k].status, server.results[k].httpStatus, server.collectors[k]->tooLarge()};
    return fetched;
  };
  FirstRound round;
  round.manifest = Status::Ok();
  round.body = server.collectors[0]->body();
  std::size_t k = 1;
  if (signature) {
    const std::string signatureUrl = site::fixedSignatureUrl(server.url);
    SmallBodyFetch fetched = fetchOf(k);
    if (fetched.tooLarge) fetched.status = Status::Failure("the body at " + signatureUrl + " is too large");
    round.fixedSignature =
        signatureFetchOf(signatureUrl, fetched, fetched.status ? server.collectors[k]->body() : std::string());
    ++k;
  }
  if (keysDocument) {
    round.keys = fetchOf(k);
    if (round.keys.tooLarge)
      round.keys.status =
          Status::Failure("the body at " + site::urlOf(server.url, site::kKeysEntry) + " is too large");
    if (round.keys.status) round.keysEntry = server.collectors[k]->body();
  }
  return round;
}

}  // namespace

Status fetchSignedManifest(const std::string& publicKeys, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log, const RetryPolicy& retry) {
  const auto started = std::chrono::steady_clock::now();
  FirstRound first = fetchFirstRound(url, false, whileWaiting, options, retry);
  if (!first.manifest) return first.manifest;
  return judgeFirstRound(ManifestTrust{publicKeys, std::nullopt}, url, first, dataFolder, manifest, whileWaiting,
                         remainderOf(options, started), log, retry);
}

Status fetchRootSignedManifest(const RootSet& roots, const std::string& url, const std::string& dataFolder,
                               nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                               const HttpOptions& options, EventLog* log, const RetryPolicy& retry) {
  const auto started = std::chrono::steady_clock::now();
  FirstRound first = fetchFirstRound(url, true, whileWaiting, options, retry);
  if (!first.manifest) return first.manifest;
  return judgeFirstRound(ManifestTrust{"", roots}, url, first, dataFolder, manifest, whileWaiting,
                         remainderOf(options, started), log, retry);
}

Status fetchManifestFromSites(const std::vector<std::string>& manifestUrls, const ManifestTrust& trust,
                              const std::string& dataFolder, nlohmann::json& manifest,
                              const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log,
                              std::string* usedUrl, std::chrono::milliseconds raceAfter, const RetryPolicy& retry) {
  using Clock = std::chrono::steady_clock;
  const bool signature = trust.roots || !trust.publicKeys.empty();
  const bool keysDocument = trust.roots.has_value();
  std::vector<FirstRoundRace::Server> servers(manifestUrls.size());
  for (std::size_t s = 0; s < servers.size(); ++s) servers[s].url = manifestUrls[s];
  HttpOptions flightOptions = options;
  if (!flightOptions.client) flightOptions.client = std::make_shared<HttpClient>();
  for (;;) {
    FirstRoundRace race(servers, signature, keysDocument, whileWaiting, raceAfter, retry, log);
    flightOptions.client->fly(race, flightOptions);
    if (const auto won = race.winner()) {
      FirstRoundRace::Server& server = servers[*won];
      const FirstRound first = firstRoundOf(server, signature, keysDocument);
      Status judged;
      try {
        judged = judgeFirstRound(trust, server.url, first, dataFolder, manifest, whileWaiting,
                                 remainderOf(options, server.started), log, retry);
      } catch (const nlohmann::json::exception& error) {
        judged = Status::Failure(std::string("the manifest at ") + server.url + " is not JSON: " + error.what());
      }
      if (judged) {
        if (log && server.url != manifestUrls.front())
          log->Record("manifest taken from " + site::folderUrl(server.url));
        if (usedUrl) *usedUrl = server.url;
        return judged;
      }
      server.reason = judged.reason();
      server.refused = true;
      if (log) log->Record("manifest from " + site::folderUrl(server.url) + " not used: " + server.reason);
      continue;
    }
    // Nothing in flight: a server whose failure may pass waits for its turn.
    Clock::time_point earliest;
    if (race.nextServer(earliest)) continue;
    if (earliest == Clock::time_point::max()) break;
    waitUntil(earliest, options.tickInterval, [&] {
      if (whileWaiting) whileWaiting();
      return true;
    });
  }
  std::string reasons;
  for (const FirstRoundRace::Server& server : servers)
    reasons += (reasons.empty() ? "" : "; ") + site::folderUrl(server.url) + ": " + server.reason;
  return Status::Failure(reasons);
}

Status fetchStartManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                          const std::function<void()>& whileWaiting, const HttpOptions& options, EventLog* log) {
  ManifestTrust trust;
  if (MANIFEST_ROOT_KEYS[0] != '\0') {
    RootSet roots;
    // The build checked the keys; a failure here is a build that bypassed it.
    if (Status built = readRootSet(MANIFEST_ROOT_KEYS, MANIFEST_ROOT_THRESHOLD, roots); !built)
      return Status::Failure("the launcher's root keys: " + built.reason());
    trust.roots = roots;
  } else {
    trust.publicKeys = MANIFEST_PUBLIC_KEY;
  }
  std::vector<std::string> urls{url};
  for (const std::string& mirror : manifestMirrorUrls())
    if (std::find(urls.begin(), urls.end(), mirror) == urls.end()) urls.push_back(mirror);
  if (urls.size() == 1) {
    if (trust.roots) return fetchRootSignedManifest(*trust.roots, url, dataFolder, manifest, whileWaiting, options, log);
    if (trust.publicKeys.empty()) return fetchManifest(url, manifest, whileWaiting, options);
    return fetchSignedManifest(trust.publicKeys, url, dataFolder, manifest, whileWaiting, options, log);
  }
  std::string used;
  const Status fetched = fetchManifestFromSites(orderManifestUrls(urls, readPreferredBase(dataFolder)), trust,
                                                dataFolder, manifest, whileWaiting, options, log, &used);
  if (!fetched) return fetched;
  std::vector<std::string> bases;
  for (const std::string& each : urls) bases.push_back(site::folderUrl(each));
  SiteBases site(bases, dataFolder);
  if (Status kept = site.worked(used); !kept && log)
    log->Record("note: the server that worked is not kept for the next start: " + kept.reason());
  return fetched;
}
