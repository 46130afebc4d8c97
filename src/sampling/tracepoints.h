// Tracepoints: backend rules ("boosts") that ask for traces of one
// transaction matching extra conditions. They act in two places:
//
//   monitor loop:  profile --TracepointStrategy::recordSummary-->
//                    matching rule? kept as prioritized (correlation id =
//                    the rule's reference) : passed to the main strategy
//   socket:        "tracepoints" query --handleTracepointRequest-->
//                    the application's TracepointConfigs and callbacks
//
// The strategy runs in the monitor loop only. handleTracepointRequest runs
// on the socket side and reads only the immutable configuration snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/small_map.h"
#include "appconfig/tracepoint_types.h"
#include "sampling/strategy.h"
#include "util/error.h"

namespace gl {

// Whether a trace matches the rule `id`: its transaction exactly, every
// transaction tag of the rule, "until_date" not passed (a rule without one
// never matches), the wall-time and memory thresholds, and every annotation
// key of the rule present on the first span with a value that matches the
// key's glob pattern ("*" only). The first failing test gives false and,
// except for the transaction, logs why at level 3.
bool matchedByProfile(const TracepointRule& rule, const Profile& profile, int64_t id,
                      std::chrono::system_clock::time_point now);

// Wraps the application's main strategy and keeps, with priority, up to
// `limit` traces that some rule matches.
class TracepointStrategy final : public SamplingStrategy {
 public:
  TracepointStrategy(std::unique_ptr<SamplingStrategy> mainStrategy, int64_t limit)
      : mainStrategy_(std::move(mainStrategy)), limit_(limit) {}

  void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) override;
  bool recordSummary(Profile& profile, const SamplingContext& app) override;
  std::string_view name() const override { return kTracepointStrategy; }

  // Whether some rule prioritizes the trace. Walks the rules in id order;
  // the first matching rule that still has room under its "until_count"
  // (below 1: no limit) counts the trace and sets its CorrelationId to the
  // rule's "reference_id".
  bool isTracePrioritized(Profile& profile, const SamplingContext& app);

  const SamplingStrategy& mainStrategy() const { return *mainStrategy_; }
  int64_t limit() const { return limit_; }
  const std::vector<Profile>& traces() const { return traces_; }
  const std::map<int64_t, int64_t>& traceCounts() const { return traceCounts_; }

 private:
  std::unique_ptr<SamplingStrategy> mainStrategy_;
  std::vector<Profile> traces_;             // prioritized traces kept
  std::map<int64_t, int64_t> traceCounts_;  // rule id -> traces prioritized (rules with "until_count")
  int64_t limit_;
};

// The payload of a "tracepoints" socket message.
struct TracepointsQueryPayload {
  std::string ApiKey;  // "apiKey"
  std::string Sapi;    // "sapi": used only in a log line
};

// Decodes the payload (keys without regard to case, unknown keys ignored,
// null leaves a field empty); an error for anything but an object of texts.
Result<TracepointsQueryPayload> decodeTracepointsQueryPayload(std::string_view json);

// The answer written back on the connection: {"tracepoints":[...] or null,
// "callbacks":[...] or null}, each list in id order, "[]" when the payload
// cannot be decoded. Counts the query in TracepointRequests. `configs` may be
// null (no snapshot published yet: every key is unknown).
std::string handleTracepointRequest(std::string_view payload, const ApplicationSmallMap* configs);

}  // namespace gl
