// Tracepoint matching, the prioritizing strategy wrapper and the socket
// answer to the extension's "tracepoints" query.
//
// The wrapper keeps prioritized traces in a list of its own, bounded by the
// application's "num_keep_traces"; at interval close they go first and the
// main strategy's traces fill the room that is left.
#include "sampling/tracepoints.h"

#include <algorithm>
#include <limits>

#include "appconfig/timestamp.h"
#include "base/api_key.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "sampling/prepare_trace.h"
#include "util/glob.h"
#include "util/json_read.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace gl {

bool matchedByProfile(const TracepointRule& rule, const Profile& profile, int64_t id,
                      std::chrono::system_clock::time_point now) {
  if (profile.Operation != rule.Transaction) return false;

  for (const auto& [tagId, tag] : rule.TransactionTags) {
    if (std::find(profile.TransactionTags.begin(), profile.TransactionTags.end(), tag) ==
        profile.TransactionTags.end()) {
      logMsg(3, "[TracepointStrategy] tracepoint #%d is missing transaction tag %s", id, text::cutForLog(tag));
      return false;
    }
  }

  const Timestamp current = Timestamp::fromSystem(now);
  if (rule.UntilDate < current) {
    logMsg(3, "[TracepointStrategy] tracepoint #%d expired %s is before %s", id, formatTimestamp(rule.UntilDate),
           formatTimestamp(current));
    return false;
  }

  if (rule.ThresholdMs > 0 && profile.WallTime < rule.ThresholdMs) {
    logMsg(3, "[TracepointStrategy] threshold of %d ms not exceeded, WallTime %d", rule.ThresholdMs,
           profile.WallTime);
    return false;
  }

  if (rule.ThresholdMemoryMb >= 1) {
    // A threshold beyond what KiB in 64 bits can hold is never reached.
    constexpr int64_t kMaxMb = std::numeric_limits<int64_t>::max() / 1024;
    if (rule.ThresholdMemoryMb > kMaxMb || profile.Memory < rule.ThresholdMemoryMb * 1024) {
      logMsg(3, "[TracepointStrategy] threshold of %d MB not exceeded, Memory %d KB", rule.ThresholdMemoryMb,
             profile.Memory);
      return false;
    }
  }

  const StringMap* annotations =
      !profile.Spans.empty() && profile.Spans[0].Annotations ? &*profile.Spans[0].Annotations : nullptr;
  for (const auto& [key, pattern] : rule.Annotations) {
    const std::string* value = annotations ? annotations->get(key) : nullptr;
    if (value == nullptr) {
      logMsg(3, "[TracepointStrategy] missing annotations key %s", text::cutForLog(key));
      return false;
    }
    if (!globMatch(pattern, *value)) {
      logMsg(3, "[TracepointStrategy] glob pattern %s for key %s not matched", text::cutForLog(pattern),
             text::cutForLog(key));
      return false;
    }
  }
  return true;
}

bool TracepointStrategy::isTracePrioritized(Profile& profile, const SamplingContext& app) {
  for (const auto& [id, rule] : orEmpty(app.Config.Tracepoints)) {
    if (!matchedByProfile(rule, profile, id, app.Now)) continue;
    if (rule.UntilCount >= 1) {
      int64_t& count = traceCounts_[id];
      if (count >= rule.UntilCount) {
        logMsg(3, "[TracepointStrategy] traceCount limit reached");
        continue;
      }
      ++count;
    }
    profile.CorrelationId = rule.ReferenceId;
    return true;
  }
  return false;
}

bool TracepointStrategy::recordSummary(Profile& profile, const SamplingContext& app) {
  if (!isTracePrioritized(profile, app)) {
    logMsg(3, "[TracepointStrategy] Delegating Trace for %s", text::cutForLog(profile.Operation));
    return mainStrategy_->recordSummary(profile, app);
  }
  if (limit_ <= 0) return false;
  logMsg(3, "[TracepointStrategy] Summarize Trace for %s, currently %d/%d traces", text::cutForLog(profile.Operation),
         traces_.size(), limit_);
  prepareTrace(profile, app.Config);
  traces_.push_back(profile);
  add(debugInfo.MatchedTracepoints);
  if (traces_.size() > static_cast<size_t>(limit_)) {
    sortBySlowness(traces_);
    traces_.resize(static_cast<size_t>(limit_));
    logMsg(3, "[TracepointStrategy] tpm limit of %d reached, discarding of fastest trace", limit_);
  }
  return true;
}

void TracepointStrategy::preSubmission(std::vector<Profile>& traces, const SamplingContext& app) {
  const int64_t prioritized = static_cast<int64_t>(traces_.size());
  if (prioritized >= limit_) {
    logMsg(3, "[TracepointStrategy] only using prioritized transaction traces");
    traces = traces_;
    return;
  }
  std::vector<Profile> fromMain;
  mainStrategy_->preSubmission(fromMain, app);
  const int64_t sum = prioritized + static_cast<int64_t>(fromMain.size());
  if (sum < limit_) {
    logMsg(3, "[TracepointStrategy] sum of traces %d still within limit of %d", sum, limit_);
  } else {
    logMsg(3, "[TracepointStrategy] discarding of %d traces of mainStrategy", sum - limit_);
    fromMain.resize(static_cast<size_t>(limit_ - prioritized));
  }
  traces = traces_;
  traces.insert(traces.end(), std::make_move_iterator(fromMain.begin()), std::make_move_iterator(fromMain.end()));
}

// --- The socket answer ---

Result<TracepointsQueryPayload> decodeTracepointsQueryPayload(std::string_view text) {
  using simdjson::ondemand::json_type;
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string input = json::padded(text);
  json::ParserRoomGuard room(parser, text.size());
  simdjson::ondemand::document doc;
  json_type type;
  if (parser.iterate(input).get(doc) || doc.type().get(type)) return fail("json: invalid payload");

  TracepointsQueryPayload out;
  if (type == json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return fail("json: invalid payload");
    if (!json::atEnd(doc)) return fail("json: invalid character after top-level value");
    return out;
  }
  if (type != json_type::object) {
    return fail(std::string("json: expected an object for the tracepoints query, found ") + json::kindName(type));
  }
  simdjson::ondemand::object object;
  if (doc.get_object().get(object)) return fail("json: invalid payload");
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return fail("json: invalid payload");
    std::string* target = json::equalFold(key, "apiKey") ? &out.ApiKey
                          : json::equalFold(key, "sapi") ? &out.Sapi
                                                         : nullptr;
    json_type valueType;
    if (value.type().get(valueType)) return fail("json: invalid payload");
    if (target == nullptr || valueType == json_type::null) {
      if (!json::rawValue(value)) return fail("json: invalid payload");  // skipped, but must be well formed
      continue;
    }
    std::string_view s;
    if (valueType != json_type::string || value.get_string().get(s)) {
      return fail("json: expected a string for field " + std::string(key) + ", found " + json::kindName(valueType));
    }
    target->assign(s);
  }
  if (!json::atEnd(doc)) return fail("json: invalid character after top-level value");
  return out;
}

std::string handleTracepointRequest(std::string_view payload, const ApplicationSmallMap* configs) {
  add(debugInfo.TracepointRequests);
  auto query = decodeTracepointsQueryPayload(payload);
  if (!query) {
    logMsg(3, "Failed to decode TracepointsForExtension query payload - Error: '%s'\n",
           text::cutForLog(query.error().Message, text::kLogTextLimit));
    return "[]";
  }

  static const ApplicationSmallMap kNoSnapshot;
  const ApplicationConfigSmall& app = (configs ? *configs : kNoSnapshot).getApplicationConfigSmall(query->ApiKey);
  const TracepointConfigMap& tracepoints = orEmpty(app.Tracepoints);
  const CallbackMap& callbacks = orEmpty(app.Callbacks);
  if (!tracepoints.empty()) {
    logMsg(3, "sending %d tracepoints to %s php extension for %s", tracepoints.size(), text::cutForLog(query->Sapi),
           anonymizeApiKey(query->ApiKey));
  }

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("tracepoints");
  if (tracepoints.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& [id, tracepoint] : tracepoints) writeJson(w, tracepoint);
    w.endArray();
  }
  w.key("callbacks");
  if (callbacks.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& [id, callback] : callbacks) writeJson(w, callback);
    w.endArray();
  }
  w.endObject();
  if (!w.ok()) return "[]";
  return out;
}

}  // namespace gl
