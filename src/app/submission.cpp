// The submission task and single-trace uploads.
//
// submitAggregations walks the payload's applications once. Each gives a
// measurements part and its traces; the traces are poured into one pending
// trace batch shared by all applications. A batch is flushed as soon as it
// holds exactly the current application's batch size, or before an
// application whose traces do not fit into the room left (the batch is
// topped up with as many as fit first). Whatever is still pending after the
// walk goes out after the measurements request, so the backend sees the
// interval's aggregates before the last traces.
#include "app/submission.h"

#include <algorithm>
#include <span>
#include <utility>

#include "app/payload.h"
#include "base/api_key.h"
#include "base/config.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "trace/profile.h"
#include "transport/encode.h"
#include "util/multi_replace.h"

namespace gl {

std::atomic<uint32_t> talkedHomeYet{0};
std::atomic<uint32_t> requestsThisMinute{0};
std::atomic<int64_t> traceBatchSizeAdjustment{0};

namespace {

constexpr std::string_view kMeasurementsPath = "/api/performance/multipart";
constexpr std::string_view kTracesPath = "/api/profile/create/multipart";
constexpr std::string_view kProfilePath = "/api/profile/create";

constexpr int64_t kDefaultTracesBatch = 25;
constexpr int64_t kMinTracesBatch = 5;
constexpr int64_t kBatchShrinkStep = 5;
constexpr int64_t kMaxBatchAdjustment = 15;

// The only way the JSON writer fails: a float that JSON cannot hold.
const Error kUnencodable("json: unsupported value: NaN or infinity");

void reportEncodeFailure(const Error& err) {
  debugInfo.countEncodeFailure();
  logMsg(3, "Could not marshal JSON: %s", err);
}

// Writes `value` as JSON into `out`; false (counted and logged) when the
// writer could not represent it.
template <class F>
bool encodeJson(std::string& out, F&& write) {
  out.clear();
  json::Writer w(out);
  write(w);
  if (w.ok()) return true;
  reportEncodeFailure(kUnencodable);
  return false;
}

// The too-large rule: a 413 answer to a trace upload shrinks every later
// batch by 5, at most three times. Several submission tasks may see a 413
// at once; the compare-and-swap keeps the total at 15.
void applyTooLargeRule(const SendError& err) {
  const HttpError* http = err.httpError();
  if (http == nullptr || http->StatusCode != 413) return;
  add(debugInfo.TraceUploadsTooLarge);
  int64_t current = traceBatchSizeAdjustment.load();
  while (current < kMaxBatchAdjustment &&
         !traceBatchSizeAdjustment.compare_exchange_weak(current, current + kBatchShrinkStep)) {
  }
}

// Shows every API key of the payload in its anonymized form in a logged
// text. Keys of 8 characters or more are replaced wherever they occur, raw
// or JSON-escaped; shorter ones only where they make up a whole JSON
// string, so that ordinary words are left alone.
class KeyMask {
 public:
  explicit KeyMask(const std::vector<std::string>& keys) : replacer_(replacements(keys)) {}

  std::string operator()(std::string_view text) const {
    // Keys of the prefixed form that are not the payload's own go in the
    // second pass.
    return anonymizeApiKeysInText(replacer_.apply(text));
  }

 private:
  static std::vector<std::pair<std::string, std::string>> replacements(const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& key : keys) {
      if (key.empty()) continue;
      const std::string shown = anonymizeApiKey(key);
      std::string escaped;
      json::appendString(escaped, key);  // with quotes
      if (key.size() >= 8) {
        out.emplace_back(key, shown);
        std::string inner = escaped.substr(1, escaped.size() - 2);
        if (inner != key) out.emplace_back(std::move(inner), shown);
      } else {
        out.emplace_back(std::move(escaped), "\"" + shown + "\"");
      }
    }
    return out;
  }

  // All keys in one pass over a text, however many applications there are.
  MultiReplacer replacer_;
};

// The trace batch that is being filled, and how it is flushed.
class TraceBatch {
 public:
  TraceBatch(HttpSender& sender, std::string environment, const KeyMask& mask)
      : sender_(sender), environment_(std::move(environment)), mask_(mask) {
    reset();
  }

  int64_t pending() const { return pending_; }

  // Encodes `traces` as one chunk of `key` and adds it to the batch: a
  // metadata entry, the traces appended to the key's list. False (counted
  // and logged) when the chunk cannot be encoded; it is then left out.
  bool add(const std::string& key, std::span<const Profile> traces) {
    std::string chunk;
    bool ok = encodeJson(chunk, [&](json::Writer& w) {
      w.beginArray();
      for (const auto& p : traces) writeJson(w, p);
      w.endArray();
    });
    if (!ok) return false;
    if (conf.LogOutgoingPayloads) logLine("[outgoing] payload traces: %s", mask_(chunk));

    metadata_.Applications.push_back({key, false, static_cast<int64_t>(traces.size())});
    // A key can get a second chunk in the same batch only after a failed
    // flush; its traces are then kept together in one list.
    std::string& list = traces_[key];
    if (list.empty()) {
      list = std::move(chunk);
    } else {
      list.pop_back();  // "]"
      list += ',';
      list.append(chunk, 1, std::string::npos);
    }
    pending_ += static_cast<int64_t>(traces.size());
    return true;
  }

  // Sends the batch. On success a new, empty batch starts; on failure the
  // batch stays pending for the next flush of this task.
  bool flush() {
    if (auto sent = submitMultipartTraces(sender_, metadata_, traces_); !sent) {
      applyTooLargeRule(sent.error());
      if (!sender_.dryRun()) logLine("Failed to submit multipart traces: %s\n", sent.error());
      return false;
    }
    reset();
    return true;
  }

 private:
  void reset() {
    metadata_ = TraceMetadata{{}, environment_, conf.Hostname, debugInfo.MachineId};
    traces_.clear();
    pending_ = 0;
  }

  HttpSender& sender_;
  std::string environment_;
  const KeyMask& mask_;
  TraceMetadata metadata_;
  MultipartParts traces_;
  int64_t pending_ = 0;
};

int64_t batchSizeFor(const AggregatedMeasurementsMap& payload, const std::string& key) {
  auto it = payload.TracesBatch.find(key);
  int64_t configured = it != payload.TracesBatch.end() ? it->second : kDefaultTracesBatch;
  int64_t size = configured - traceBatchSizeAdjustment.load();
  return size > 0 ? size : kMinTracesBatch;
}

// Adds one application's traces to the batch, flushing as the batch fills.
void batchTraces(TraceBatch& batch, const std::string& key, const std::vector<Profile>& traces, int64_t batchSize) {
  const auto count = static_cast<int64_t>(traces.size());
  const std::span<const Profile> all(traces);
  int64_t from = 0;
  int64_t room = batchSize - batch.pending();
  if (room < count) {
    // Top the pending batch up, then send it. When that fails the batch
    // stays pending (and is tried again with this task's next flush); the
    // application's other traces join it rather than being dropped.
    if (room > 0 && !batch.add(key, all.first(static_cast<size_t>(room)))) return;
    batch.flush();
    from = room > 0 ? room : 0;
  }
  while (from < count) {
    const int64_t size = std::min(batchSize, count - from);
    if (batch.add(key, all.subspan(static_cast<size_t>(from), static_cast<size_t>(size))) &&
        batch.pending() == batchSize) {
      batch.flush();
    }
    from += size;
  }
}

std::vector<std::string> payloadKeys(const AggregatedMeasurementsMap& payload) {
  std::vector<std::string> keys = payload.Apps;
  for (const auto& [key, interval] : payload.Applications) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

void writeJson(json::Writer& w, const TraceMetadataApplication& a) {
  w.beginObject();
  w.field("apiKey", a.ApiKey);
  w.field("hasNonDefaultOp", a.HasNonDefaultOp);
  w.field("traces", static_cast<long long>(a.Traces));
  w.endObject();
}

void writeJson(json::Writer& w, const TraceMetadata& m) {
  w.beginObject();
  w.key("apps");
  w.beginArray();
  for (const auto& a : m.Applications) writeJson(w, a);
  w.endArray();
  w.field("env", m.Environment);
  w.field("server", m.Server);
  w.field("mid", m.MachineId);
  w.endObject();
}

SendStatus submitMultipartTraces(HttpSender& sender, const TraceMetadata& metadata, const MultipartParts& traces) {
  std::string json;
  if (!encodeJson(json, [&](json::Writer& w) { writeJson(w, metadata); })) {
    return Unexpected(SendError(kUnencodable));
  }
  MultipartBody body = generateMultipartBody(json, traces, true);
  auto sent = sender.send(std::move(body.Body), kTracesPath, {{"Content-Type", body.ContentType}});
  if (!sent) return Unexpected(std::move(sent).error());
  return {};
}

void checkForAnomaliesInSubmittedApplications(const std::vector<std::string>& apiKeys, const ConfigResponse& config) {
  if (config.Config.empty()) return;
  for (const auto& key : apiKeys) {
    auto it = config.Config.find(key);
    if (it == config.Config.end()) {
      logMsg(3, "Warning: Submitted performance data for unknown application with key %s. Data will not be stored.",
             anonymizeApiKey(key));
    } else if (it->second.Disabled) {
      logMsg(3,
             "Warning: Submitted performance data for application with key %s. This server is disabled for that "
             "application and data will not be stored.",
             anonymizeApiKey(key));
    }
  }
}

void submitAggregations(HttpSender& sender, std::unique_ptr<AggregatedMeasurementsMap> payload,
                        const ConfigQueue& configIn) {
  talkedHomeYet.exchange(1);
  requestsThisMinute.exchange(0);
  if (!payload) return;

  payload->limitSlowSqlErrorCount();

  std::string metadata;
  if (!encodeJson(metadata, [&](json::Writer& w) { writeJson(w, *payload); })) return;

  const std::vector<std::string> knownKeys = payloadKeys(*payload);
  const KeyMask mask(knownKeys);
  TraceBatch batch(sender, payload->Environment, mask);
  if (conf.LogOutgoingPayloads) logLine("[outgoing] payload metadata: %s", mask(metadata));

  MultipartParts parts;
  std::vector<std::string> submittedKeys;
  for (const auto& [key, interval] : payload->Applications) {
    if (!interval) continue;
    submittedKeys.push_back(key);
    std::string part;
    bool ok = encodeJson(part, [&](json::Writer& w) {
      w.beginObject();
      w.key(key);
      writeJson(w, *interval);
      w.endObject();
    });
    // An application that cannot be encoded sends neither a part nor traces;
    // an empty part would only give the backend an undecodable field.
    if (!ok) continue;
    if (conf.LogOutgoingPayloads) logLine("[outgoing] payload measurements: %s", mask(part));
    parts.emplace(key, std::move(part));

    batchTraces(batch, key, interval->Traces, batchSizeFor(*payload, key));
  }

  MultipartBody body = generateMultipartBody(metadata, parts, true);
  // Everything is in the body now; while the request may wait in the retry
  // buffer for minutes, the task holds only that and the pending traces.
  MultipartParts().swap(parts);
  std::string().swap(metadata);
  payload.reset();
  auto answer = sender.send(std::move(body.Body), kMeasurementsPath, {{"Content-Type", body.ContentType}});
  if (!answer) {
    // A dry run refuses every request by design; start-up said so once.
    if (sender.dryRun()) {
      logMsg(3, "Dry run: the interval was not sent");
    } else {
      logLine("Could not send performance data: %s\n", answer.error());
    }
    return;
  }

  auto config = fetchConfig(*answer, configIn, knownKeys);
  if (config) checkForAnomaliesInSubmittedApplications(submittedKeys, **config);

  if (batch.pending() > 0) batch.flush();
}

void submitProfile(HttpSender& sender, std::unique_ptr<Profile> profile) {
  if (!profile || !profile->ParsedCanary) return;
  if (sender.backendDown()) {
    add(debugInfo.ProfileUploadsSkipped);
    return;
  }

  std::string json;
  if (!encodeJson(json, [&](json::Writer& w) { writeJson(w, *profile); })) return;

  // Test and increment in one step, so concurrent uploads never pass the
  // limit. The limit is compared as unsigned 32-bit, as the backend means it.
  const int64_t limit = requestsRateLimit.load();
  const auto unsignedLimit = static_cast<uint32_t>(limit);
  uint32_t sent = requestsThisMinute.load();
  do {
    if (sent >= unsignedLimit) {
      add(debugInfo.ProfileUploadsSkipped);
      return;
    }
  } while (!requestsThisMinute.compare_exchange_weak(sent, sent + 1));
  logMsg(3, "Sent %d requests this minute with a rate limit of %d", sent + 1, limit);

  if (conf.LogOutgoingPayloads) {
    const KeyMask mask({profile->ApiKey});
    logLine("[outgoing] payload trace: %s", mask(json));
  }
  HttpHeaders headers{
      {"Content-Type", "application/json+gzip"},
      {"Content-Transfer-Encoding", "base64"},
      {"X-Profiler-Key", profile->ApiKey},
      {"X-Profiler-Op", profile->Operation},
      {"X-Profiler-Env", profile->Environment},
  };
  auto result = sender.send(encode(json), kProfilePath, headers);
  if (!result && !sender.dryRun()) logLine("Failed to send profile data: %s\n", result.error());
}

}  // namespace gl
