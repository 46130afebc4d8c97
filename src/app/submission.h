// The submission cycle: every measurements payload gets a task of its own
// that trims it, sends it as one multipart request, sends the chosen traces
// in batches, hands the backend's configuration answer back to the monitor
// loop and warns about unknown or disabled keys. Traces that must reach the
// backend at once go one by one through submitProfile, within the
// per-interval rate limit the backend sets.
//
//   payload --limitSlowSqlErrorCount--> "metadata" + one part per key
//     traces, walked key by key --> "/api/profile/create/multipart" batches
//     (full batches go out while walking, the rest after the measurements)
//   parts --> "/api/performance/multipart" --fetchConfig--> configuration queue
//   one prepared trace --submitProfile--> "/api/profile/create"
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_update.h"
#include "transport/http_sender.h"
#include "transport/multipart.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace gl {

struct AggregatedMeasurementsMap;
struct Profile;

// Set to 1 by every submission task when it starts; the monitor loop
// submits at once until then.
extern std::atomic<uint32_t> talkedHomeYet;
// Single-trace uploads since the last submission started.
extern std::atomic<uint32_t> requestsThisMinute;
// Subtracted from every application's trace batch size; +5 after each trace
// upload refused as too large (413), at most 15.
extern std::atomic<int64_t> traceBatchSizeAdjustment;

struct TraceMetadataApplication {
  std::string ApiKey;            // "apiKey"
  bool HasNonDefaultOp = false;  // "hasNonDefaultOp"
  int64_t Traces = 0;            // "traces"
};

// The "metadata" field of a trace batch: one entry per chunk of traces.
struct TraceMetadata {
  std::vector<TraceMetadataApplication> Applications;  // "apps"
  std::string Environment;                             // "env"
  std::string Server;                                  // "server"
  std::string MachineId;                               // "mid"
};

void writeJson(json::Writer& w, const TraceMetadataApplication& a);
void writeJson(json::Writer& w, const TraceMetadata& m);

// The submission task's body. Without a configuration queue (the shutdown
// flush) the answer is not applied and no warnings are logged; pending
// traces are still sent. In a dry run the refused requests are not logged
// as failures.
void submitAggregations(HttpSender& sender, std::unique_ptr<AggregatedMeasurementsMap> payload,
                        const ConfigQueue& configIn);

// Sends one trace batch: `traces` maps API key to the JSON list of that
// key's traces in the batch (gzip+Base64 encoded into the multipart body).
// Fails with the sender's error, or with a plain error when the metadata
// cannot be encoded.
SendStatus submitMultipartTraces(HttpSender& sender, const TraceMetadata& metadata, const MultipartParts& traces);

// Warns (level 3) about submitted keys that the answer does not name or
// names as disabled; silent when the answer's "config" is empty.
void checkForAnomaliesInSubmittedApplications(const std::vector<std::string>& apiKeys, const ConfigResponse& config);

// Uploads one prepared trace (ParsedCanary set), within the rate limit:
// never while the backend is down, at most `requestsRateLimit` uploads
// (compared as unsigned 32-bit, so 0 blocks all) between two submission
// starts, also when called from many threads at once. With
// "log-outgoing" the trace is logged as sent ("[outgoing] payload trace:"),
// its API key anonymized.
void submitProfile(HttpSender& sender, std::unique_ptr<Profile> profile);

}  // namespace gl
