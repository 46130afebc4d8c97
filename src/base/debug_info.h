// DaemonDebugInfo: the process-wide counters (`debugInfo`) and host facts.
// Counters are 32-bit and changed only by atomic add or exchange from any
// thread; the host facts are written once at start-up, before any thread
// other than main exists, and read-only afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace gl {

namespace json {
class Writer;
}

using Counter = std::atomic<uint32_t>;

struct DaemonDebugInfo {
  // Host facts (start-up only).
  int64_t StartupTime = 0;
  std::string MachineId;
  std::string HostType;
  std::string InstallationSource;

  Counter HasSeenSocketTraffic{0};
  Counter JsonUnmarshallingErrors{0};
  Counter JsonMarshallingErrors{0};
  Counter JsonSocketErrors{0};
  Counter GloameryBackendErrors{0};
  Counter Measurements{0};
  Counter IgnoredMeasurements{0};
  Counter HttpMeasurements{0};
  Counter Profiles{0};
  Counter UserProfiles{0};
  Counter DiscardedProfiles{0};
  Counter Traces{0};
  Counter Errors{0};
  Counter PhpinfoRequests{0};
  Counter TracepointRequests{0};
  Counter MatchedTracepoints{0};
  Counter StrategyLimitOverflows{0};
  Counter SlowSqlErrorsTruncated{0};
  Counter Deprecations{0};
  Counter SlowSqls{0};
  Counter ObservationChanges{0};

  // Data dropped on purpose, one counter per reason (reported by the
  // heartbeat and the payload's debug section as "dropped"), so that "no
  // data" can be told from "all data thrown away".
  Counter RetryDroppedForRoom{0};         // pushed out of the full retry buffer
  Counter RetryDroppedForAge{0};          // older than the retry age limit
  Counter RetryRefusedTooLarge{0};        // larger than the whole retry buffer
  Counter RetryDroppedAfterMaxRetries{0}; // every retry failed
  Counter TraceUploadsTooLarge{0};        // trace batches the backend refused as too large (413)
  Counter ProfileUploadsSkipped{0};       // single-trace uploads skipped: backend down or rate limit
  Counter MetricsQueueFull{0};            // StatsD values dropped: the client's queue was full
  Counter SubmissionsDropped{0};          // intervals or trace uploads dropped: too many earlier ones unfinished

  // Per-minute counterparts, reported and cleared by the monitor's debug
  // heartbeat.
  Counter RecentJsonMarshallingErrors{0};
  Counter RecentJsonUnmarshallingErrors{0};
  Counter RecentJsonSocketErrors{0};

  // One failed decode of a socket message: both totals and both per-minute
  // counters.
  void countDecodeFailure();
  // One failed JSON encode.
  void countEncodeFailure();
};

extern DaemonDebugInfo debugInfo;

// The counters of data dropped on purpose at one moment: those of
// debugInfo above, plus the three older reasons it already counted.
struct DropCounts {
  uint32_t RetryDroppedForRoom = 0;          // "retry_buffer_full"
  uint32_t RetryDroppedForAge = 0;           // "retry_too_old"
  uint32_t RetryRefusedTooLarge = 0;         // "retry_too_large"
  uint32_t RetryDroppedAfterMaxRetries = 0;  // "retry_exhausted"
  uint32_t TraceUploadsTooLarge = 0;         // "traces_too_large"
  uint32_t ProfileUploadsSkipped = 0;        // "uploads_skipped"
  uint32_t MetricsQueueFull = 0;             // "statsd_queue_full"
  uint32_t SubmissionsDropped = 0;           // "submissions_dropped"
  // Reported in the debug section under their own keys already.
  uint32_t DiscardedProfiles = 0;
  uint32_t StrategyLimitOverflows = 0;
  uint32_t JsonUnmarshallingErrors = 0;
};

DropCounts dropCounts();

// The heartbeat's line: "Dropped since startup: " and each reason that is
// not 0 with its count; empty when nothing was dropped.
std::string droppedSummary(const DropCounts& d);

// The debug section's "dropped" object (the newer reasons only).
void writeJson(json::Writer& w, const DropCounts& d);

inline uint32_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }
inline void add(Counter& c, uint32_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace gl
