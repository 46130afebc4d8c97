// The submission cycle: every measurements payload gets a task of its own
// that trims it, sends it as one multipart request, sends the chosen traces
// in batches, hands the backend's configuration answer back to the monitor
// loop and warns about unknown or disabled keys. Traces that must reach the
// backend at once go one by one through submitProfile, within the
// per-interval rate limit the backend sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config_update.h"
#include "util/error.h"

namespace gl {

struct AggregatedMeasurementsMap;
struct Profile;
class HttpSender;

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

struct TraceMetadata {
  std::vector<TraceMetadataApplication> Applications;  // "apps"
  std::string Environment;                             // "env"
  std::string Server;                                  // "server"
  std::string MachineId;                               // "mid"
};

// The submission task's body. Without a configuration queue (the shutdown
// flush) the answer is not applied.
void submitAggregations(HttpSender& sender, std::unique_ptr<AggregatedMeasurementsMap> payload,
                        const ConfigQueue& configIn);

// Uploads one prepared trace, within the rate limit.
void submitProfile(HttpSender& sender, std::unique_ptr<Profile> profile);

}  // namespace gl
