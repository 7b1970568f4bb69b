/*
 * Fetches small files over HTTP with retries under one deadline, and reads typed values out of the
 * parsed manifest. The fetching functions narrow down to fetchSmallBodies, which sends a batch,
 * sorts the answers into done, failed and worth another try, and repeats with the last group. The
 * readers build on member(), which turns a missing key into a null value, so each caller decides
 * whether that means an error, an empty result or false.
 */
#include "Manifest.h"

#include "HttpClient.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace {


}  // namespace

HttpOptions manifestHttpOptions() {
  HttpOptions options;
  options.deadline = std::chrono::seconds(60);
  return options;
}

SmallBodyFetch fetchSmallBody(const std::string& url, std::size_t maxBytes, std::string& text,
                              const std::function<void()>& whileWaiting, const HttpOptions& options,
                              const RetryPolicy& retry) {
  std::vector<std::string> texts(1);
  SmallBodyFetch fetched = fetchSmallBodies({{url, maxBytes}}, texts, whileWaiting, options, retry).front();
  if (fetched.status) text = std::move(texts.front());
  return fetched;
}

std::vector<SmallBodyFetch> fetchSmallBodies(const std::vector<SmallBodyRequest>& requests,
                                             std::vector<std::string>& texts,
                                             const std::function<void()>& whileWaiting, const HttpOptions& options,
                                             const RetryPolicy& retry) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, before the first attempt, so retries and the pauses between them share one time
  // budget. A deadline of 0 means none; the checks of count() > 0 below leave this value unused
  // then.
  const auto deadline = Clock::now() + options.deadline;
  std::vector<SmallBodyFetch> results(requests.size());
  texts.assign(requests.size(), std::string());
  // The requests still to make; all of them at first, then those whose
  // failure may pass, together again after the longest of their delays.
  std::vector<std::size_t> pending(requests.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  const std::shared_ptr<HttpClient> client = options.client ? options.client : std::make_shared<HttpClient>();
  // Every request ticks; the waiting caller (the splash) is called once a tick.
  Clock::time_point lastWait{};
  const std::function<void()> waitOnce = [&] {
    // Calls closer than half a tick to the last one are dropped. With a tick of 100 ms, three
    // transfers ticking almost together lead to one repaint, as the second and third come within
    // 50 ms.
    if (!whileWaiting || Clock::now() - lastWait < options.tickInterval / 2) return;
    lastWait = Clock::now();
    whileWaiting();
  };
  for (int attempt = 1; !pending.empty(); ++attempt) {
    HttpOptions attemptOptions = options;
    attemptOptions.client = client;
    // A retry gets only what is left: with 60 s in all, a first attempt that failed after 20 s and
    // a pause of 2 s leave 38 s.
    if (options.deadline.count() > 0 && attempt > 1)
      attemptOptions.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Held by pointer, so the addresses given to the batch stay valid while this vector grows.
    std::vector<std::unique_ptr<BodyCollector>> collectors;
    std::vector<HttpRequest> batch;
    for (const std::size_t i : pending) {
      collectors.push_back(std::make_unique<BodyCollector>(requests[i].maxBytes, waitOnce));
      batch.push_back(HttpRequest{requests[i].url, {}, collectors.back().get()});
    }
    const std::vector<HttpResult> fetched = client->getAll(batch, attemptOptions);
    std::vector<std::size_t> again;
    std::chrono::milliseconds delay{0};
    // k counts within this batch, i is the place in the caller's list: with 0 and 2 pending, k = 1
    // fills results[2].
    for (std::size_t k = 0; k < pending.size(); ++k) {
      const std::size_t i = pending[k];
      results[i] = SmallBodyFetch{fetched[k].status, fetched[k].httpStatus, collectors[k]->tooLarge()};
      // Looked at first, since a body over its limit is final: it is not tried again, even when
      // the transfer's failure is marked transient.
      if (results[i].tooLarge) {
        results[i].status = Status::Failure("the body at " + requests[i].url + " is too large");
      } else if (fetched[k].status) {
        texts[i] = collectors[k]->body();
      } else if (fetched[k].transient && attempt < retry.attempts) {
        again.push_back(i);
        delay = std::max(delay, retryDelay(retry, attempt, fetched[k].retryAfterSeconds));
      }
    }
    if (again.empty()) break;
    // The wait counts against the deadline; the splash keeps being painted.
    const auto resume = Clock::now() + delay;
    // Gives up when the pause alone would use up the time; the results then keep the failures of
    // the last attempt.
    if (options.deadline.count() > 0 && resume >= deadline) break;
    for (const std::size_t i : again) {
      if (options.log) options.log->Record("retrying " + requests[i].url + " after: " + results[i].status.reason());
    }
    waitUntil(resume, options.tickInterval, [&] {
      if (whileWaiting) whileWaiting();
      return true;
    });
    pending = std::move(again);
  }
  return results;
}

Status fetchManifestText(const std::string& url, std::string& text, const std::function<void()>& whileWaiting,
                         const HttpOptions& options, const RetryPolicy& retry) {
  const SmallBodyFetch fetched = fetchSmallBody(url, MAX_MANIFEST_BYTES, text, whileWaiting, options, retry);
  if (fetched.tooLarge) return Status::Failure("the manifest at " + url + " is larger than 64 MiB");
  return fetched.status;
}

Status fetchManifest(const std::string& url, nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                     const HttpOptions& options, const RetryPolicy& retry) {
  std::string text;
  if (Status fetched = fetchManifestText(url, text, whileWaiting, options, retry); !fetched) return fetched;
  // Assigned after parsing, so a parse error leaves the caller's manifest as it was.
  manifest = parseManifest(text);
  return Status::Ok();
}

nlohmann::json parseManifest(const std::string& text) {
  try {
    // Strict: exactly one value, whitespace around it allowed, exceptions on error.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& error) {
    // Number overflow (406): text that no manifest holds, so a parse error
    // like any other; the library's own words without its prefix.
    const std::string what = error.what();
    // The library's text starts with a bracketed tag, as in "[json.exception.out_of_range.406]
    // number overflow". It is cut after "] ", because create() puts a parse_error tag in front and
    // the message would carry two.
    const auto prefixEnd = what.find("] ");
    throw nlohmann::json::parse_error::create(
        101, 0, prefixEnd == std::string::npos ? what : what.substr(prefixEnd + 2), nullptr);
  }
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  // Static because a reference to it is returned and must outlive the call.
  static const nlohmann::json null;
  if (!object.is_object()) return null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

std::string memberString(const nlohmann::json& entry, const char* key) {
  // The same errors the library raises for entry[key].get<std::string>():
  // a null entry has no members, anything else but an object has none either.
  if (!entry.is_object() && !entry.is_null()) {
    throw nlohmann::json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + entry.type_name(), &entry);
  }
  return member(entry, key).get<std::string>();
}

std::string optionalMemberString(const nlohmann::json& entry, const char* key) {
  if (member(entry, key).is_null()) return {};
  return memberString(entry, key);
}

const nlohmann::json& metaObject(const nlohmann::json& manifest) {
  static const nlohmann::json null;
  const nlohmann::json& meta = member(manifest, manifest_key::kMeta);
  if (meta.is_array()) return !meta.empty() && meta[0].is_object() ? meta[0] : null;
  return meta.is_object() ? meta : null;
}

std::optional<std::uint64_t> optionalMemberSize(const nlohmann::json& entry, const char* key) {
  if (member(entry, key).is_null()) return std::nullopt;
  const nlohmann::json& value = member(entry, key);
  // Parsed whole numbers from 0 are unsigned, but a value set in code from an int is signed, hence
  // the second test. Both -1 and 1.0 are refused.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
    return value.get<std::uint64_t>();
  throw nlohmann::json::type_error::create(
      302, std::string("\"") + key + "\" must be a whole number of bytes, not " + value.dump(), &value);
}

std::string readMetaString(const nlohmann::json& manifest, const char* key) {
  const nlohmann::json& meta = member(manifest, manifest_key::kMeta);
  try {
    return memberString(meta.at(0), key);
  } catch (const std::exception&) {
    // at(0) throws on an object, which leads here. For an array whose first element lacks the key
    // this second attempt throws again, and that error reaches the caller.
    return memberString(meta, key);
  }
}

bool readMetaFlag(const nlohmann::json& manifest, const char* key) {
  const nlohmann::json& value = member(metaObject(manifest), key);
  // The type is asked first because get<bool>() throws on anything but a boolean.
  return value.is_boolean() && value.get<bool>();
}

bool isLauncherCurrent(const nlohmann::json& manifest) {
  return readMetaString(manifest, manifest_key::kMacVersion) == LAUNCHER_VERSION;
}

VmOptionsEntry readVmOptionsEntry(const nlohmann::json& item) {
  VmOptionsEntry entry;
  entry.name = memberString(item, manifest_key::kName);
  entry.args = memberString(item, manifest_key::kArgs);
  return entry;
}
