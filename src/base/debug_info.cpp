// The debug counters' helpers: counting decode and encode failures in both
// their totals and their per-minute values, and the drop counters' summary
// line and JSON.
#include "base/debug_info.h"

#include "util/json_writer.h"
#include "util/printf.h"

namespace gl {

// Holds the process-wide counters and turns those for dropped data into a log line and a JSON
// object. dropCounts copies the atomics into a plain DropCounts, and droppedSummary and writeJson
// work only on such a copy, so one copy passed to both yields matching numbers. The two count
// functions raise a total and its per-minute counterpart together, which lets the per-minute
// values be cleared without losing the totals.
DaemonDebugInfo debugInfo;

// One failure raises four counters by separate atomic adds, so a reader on another thread may
// briefly see only some of them raised.
void DaemonDebugInfo::countDecodeFailure() {
  add(JsonUnmarshallingErrors);
  add(JsonSocketErrors);
  add(RecentJsonUnmarshallingErrors);
  add(RecentJsonSocketErrors);
}

void DaemonDebugInfo::countEncodeFailure() {
  add(JsonMarshallingErrors);
  add(RecentJsonMarshallingErrors);
}

// The loads run one after another, so the copy is not a single instant. A new reason needs a line
// here as well as a field in DropCounts, or it stays at 0 in every report.
DropCounts dropCounts() {
  const DaemonDebugInfo& g = debugInfo;
  DropCounts d;
  d.RetryDroppedForRoom = load(g.RetryDroppedForRoom);
  d.RetryDroppedForAge = load(g.RetryDroppedForAge);
  d.RetryRefusedTooLarge = load(g.RetryRefusedTooLarge);
  d.RetryDroppedAfterMaxRetries = load(g.RetryDroppedAfterMaxRetries);
  d.TraceUploadsTooLarge = load(g.TraceUploadsTooLarge);
  d.ProfileUploadsSkipped = load(g.ProfileUploadsSkipped);
  d.MetricsQueueFull = load(g.MetricsQueueFull);
  d.SubmissionsDropped = load(g.SubmissionsDropped);
  d.DiscardedProfiles = load(g.DiscardedProfiles);
  d.StrategyLimitOverflows = load(g.StrategyLimitOverflows);
  d.JsonUnmarshallingErrors = load(g.JsonUnmarshallingErrors);
  return d;
}

std::string droppedSummary(const DropCounts& d) {
  // The order of this table is the order in the line. It includes the three older reasons that
  // writeJson leaves out.
  const std::pair<const char*, uint32_t> reasons[] = {
      {"requests pushed out of the full retry buffer", d.RetryDroppedForRoom},
      {"requests too old to retry", d.RetryDroppedForAge},
      {"requests too large for the retry buffer", d.RetryRefusedTooLarge},
      {"requests failed after the last retry", d.RetryDroppedAfterMaxRetries},
      {"trace batches refused as too large", d.TraceUploadsTooLarge},
      {"trace uploads skipped (backend down or rate limit)", d.ProfileUploadsSkipped},
      {"StatsD values (queue full)", d.MetricsQueueFull},
      {"submissions (too many earlier ones unfinished)", d.SubmissionsDropped},
      {"traces discarded by sampling", d.DiscardedProfiles},
      {"traces refused by a full sampling strategy", d.StrategyLimitOverflows},
      {"messages that could not be decoded", d.JsonUnmarshallingErrors},
  };
  std::string line;
  for (const auto& [reason, count] : reasons) {
    if (count == 0) continue;
    // An empty line doubles as the "first reason" flag. With 2 too old to retry and 5 discarded by
    // sampling, the result is "Dropped since startup: 2 requests too old to retry, 5 traces
    // discarded by sampling".
    line += line.empty() ? "Dropped since startup: " : ", ";
    line += sprintf("%d %s", count, reason);
  }
  return line;
}

// Unlike the summary line, zero counts are written too, so the object has the same keys each time.
void writeJson(json::Writer& w, const DropCounts& d) {
  w.beginObject();
  w.field("retry_buffer_full", d.RetryDroppedForRoom);
  w.field("retry_too_old", d.RetryDroppedForAge);
  w.field("retry_too_large", d.RetryRefusedTooLarge);
  w.field("retry_exhausted", d.RetryDroppedAfterMaxRetries);
  w.field("traces_too_large", d.TraceUploadsTooLarge);
  w.field("uploads_skipped", d.ProfileUploadsSkipped);
  w.field("statsd_queue_full", d.MetricsQueueFull);
  w.field("submissions_dropped", d.SubmissionsDropped);
  w.endObject();
}

}  // namespace gl
