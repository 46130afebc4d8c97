// Configuration answers, from the backend to the registry:
//
//   submission task: body --fetchConfig--> ConfigResponse --(short task)--> configuration queue
//   monitor loop:    queue --updateConfig--> registry, key lists, rate limit; new submit interval
//                    registry --buildApplicationSmallMap--> snapshot for the socket workers
//
// The answer is shared read-only between the submission task (its anomaly
// check reads the "config" keys and each record's "disabled") and the
// monitor loop; updateConfig copies each record before completing it and
// never changes the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/key_lists.h"
#include "appconfig/app_config.h"
#include "util/error.h"

namespace gl {

// Single-trace uploads allowed per interval; set by every applied answer
// with "ok" and a non-empty "config" (any value, 0 and negative included).
extern std::atomic<int64_t> requestsRateLimit;

// The oldest PHP version still maintained ("8.0.0" until an answer names
// one). Reads give a copy, safe from any thread.
std::string lowestMaintainedPhpVersion();
void setLowestMaintainedPhpVersion(std::string version);

// The hand-over into the monitor loop's configuration queue. It may wait
// while the queue is full; fetchConfig calls it from a task of its own.
// An empty function means there is no queue (the shutdown flush).
using ConfigQueue = std::function<void(std::shared_ptr<const ConfigResponse>)>;

// Parses the backend's answer and hands it to the queue without waiting for
// it. Errors: "no config channel provided" without a queue (nothing is
// parsed); an answer that cannot be decoded (logged at level 3, with every
// API key of the body anonymized: the prefixed form and the `knownKeys`);
// an answer that is the JSON literal null (not logged).
Result<std::shared_ptr<const ConfigResponse>> fetchConfig(std::string_view data, const ConfigQueue& configIn,
                                                          const std::vector<std::string>& knownKeys = {});

// Applies an answer to the registry and gives the submission interval in
// seconds: "submit_interval" (60 when not positive, at most 86400) for
// answers with "ok" false, 60 for answers without configuration, 900 when the backend
// disables this daemon or no application has "realtime". Replaces the
// `apiKeys` list by the answer's keys. `now` is the time used for the
// call-graph decisions and the 24-hour reset of the daily histograms.
int64_t updateConfig(const ConfigResponse& config, ApplicationMap& apps, KeyLists& keys,
                     Clock::time_point now = Clock::now());

}  // namespace gl
