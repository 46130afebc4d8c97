// Sampling strategies: per application, which complete traces of an interval
// are kept. The monitor loop offers every trace that is not uploaded at once
// (recordSummary); when the interval closes, the payload builder lets the
// strategy put its traces into the interval (preSubmission).
//
//   configuration --chooseStrategy--> app.Strategy
//   profile --recordSummary--> prepared (prepareTrace) and kept, or refused
//   interval close --preSubmission--> app.Current->Traces
//
// A strategy lives from one configuration answer to the next: preSubmission
// does not empty it, so while no new answer arrives every interval submits
// the same kept traces again with the newer ones that still fit.
//
// A strategy sees of its application only what SamplingContext gives (the
// application registry sits above this library and holds the strategy).
// Strategies are used by the monitor loop only and need no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/hdr_histogram.h"
#include "appconfig/app_config.h"
#include "trace/profile.h"
#include "util/name_map.h"
#include "util/text_map.h"

namespace gl {

// What a strategy sees of its application.
struct SamplingContext {
  const ApplicationConfig& Config;
  // Wall-time histograms per service over the last day.
  const NameMap<HdrHistogram>& DailyPerformance;
  // Traces with a call graph submitted per tracepoint reference id.
  CallgraphCounts& CallgraphsCollectedByRef;
  // The current time (UTC), for the dates of tracepoint rules.
  std::chrono::system_clock::time_point Now;
};

class SamplingStrategy {
 public:
  // A new strategy for the configuration: the main one, wrapped in a
  // TracepointStrategy when the configuration has tracepoint rules.
  static std::unique_ptr<SamplingStrategy> create(const ApplicationConfig& config);

  virtual ~SamplingStrategy() = default;

  // Puts the traces to submit into the open interval: `traces` becomes the
  // strategy's choice. Does not clear the strategy's own state.
  virtual void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) = 0;

  // Offers a trace; true when the strategy keeps it. A kept trace is
  // prepared for submission in place (prepareTrace) and the strategy keeps
  // a copy; the caller still owns `profile` and may read it afterwards. A
  // refused trace is counted as discarded by the caller.
  virtual bool recordSummary(Profile& profile, const SamplingContext& app) = 0;

  // The strategy's type name ("KeepAll", "TracepointStrategy", ...), for
  // logs and tests.
  virtual std::string_view name() const = 0;
};

// Names of the strategies, as chooseMainStrategy picks them.
inline constexpr std::string_view kDiscardAllSamplingStrategy = "DiscardAllSamplingStrategy";
inline constexpr std::string_view kSlowestTraceSamplingStrategy = "SlowestTraceSamplingStrategy";
inline constexpr std::string_view kKeepAll = "KeepAll";
inline constexpr std::string_view kPercentileSamplingStrategy = "PercentileSamplingStrategy";
inline constexpr std::string_view kPreferLeastRecentlyTraced = "PreferLeastRecentlyTraced";
inline constexpr std::string_view kTracepointStrategy = "TracepointStrategy";

// Slowest first (by WallTime). Unstable: equal wall times end in any order.
void sortBySlowness(std::vector<Profile>& traces);
// Earliest LastCollected first; a transaction never traced has the earliest
// time of all. Unstable like sortBySlowness.
void sortByLeastRecentlyTraced(std::vector<Profile>& traces);

// Keeps nothing.
class DiscardAllSamplingStrategy final : public SamplingStrategy {
 public:
  void preSubmission(std::vector<Profile>&, const SamplingContext&) override {}
  bool recordSummary(Profile&, const SamplingContext&) override { return false; }
  std::string_view name() const override { return kDiscardAllSamplingStrategy; }
};

// Keeps the slowest trace of transactions without limited visibility.
class SlowestTraceSamplingStrategy final : public SamplingStrategy {
 public:
  void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) override;
  bool recordSummary(Profile& profile, const SamplingContext& app) override;
  std::string_view name() const override { return kSlowestTraceSamplingStrategy; }

  const std::optional<Profile>& slowestTrace() const { return slowestTrace_; }

 private:
  std::optional<Profile> slowestTrace_;
};

// Keeps the first `limit` traces with at least two spans.
class KeepAll final : public SamplingStrategy {
 public:
  explicit KeepAll(int64_t limit) : limit_(limit) {}

  void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) override;
  bool recordSummary(Profile& profile, const SamplingContext& app) override;
  std::string_view name() const override { return kKeepAll; }

  int64_t limit() const { return limit_; }
  const std::vector<Profile>& traces() const { return traces_; }

 private:
  std::vector<Profile> traces_;
  int64_t limit_;
};

// Keeps the `limit` slowest traces at or above the service's daily
// percentile (90 or 95) of wall times.
class PercentileSamplingStrategy final : public SamplingStrategy {
 public:
  PercentileSamplingStrategy(double percentile, int64_t limit) : percentile_(percentile), limit_(limit) {}

  void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) override;
  bool recordSummary(Profile& profile, const SamplingContext& app) override;
  std::string_view name() const override { return kPercentileSamplingStrategy; }

  double percentile() const { return percentile_; }
  int64_t limit() const { return limit_; }
  const std::vector<Profile>& traces() const { return traces_; }

 private:
  double percentile_;
  int64_t limit_;
  std::vector<Profile> traces_;
};

// Keeps up to two traces per tracked transaction (the first slot only ever
// replaced by a slower trace, the second only by a faster one) and up to ten
// extra traces of untracked or limited transactions; submits the traces of
// the least recently traced transactions first.
class PreferLeastRecentlyTraced final : public SamplingStrategy {
 public:
  static constexpr size_t kMaxLen = 60;          // transactions with traces
  static constexpr size_t kMaxExtraTraces = 10;  // traces of other transactions
  static constexpr size_t kTracesPerTransaction = 2;

  void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) override;
  bool recordSummary(Profile& profile, const SamplingContext& app) override;
  std::string_view name() const override { return kPreferLeastRecentlyTraced; }

  const TextMap<std::vector<Profile>>& traces() const { return traces_; }
  const std::vector<Profile>& extraTraces() const { return extraTraces_; }

 private:
  TextMap<std::vector<Profile>> traces_;
  std::vector<Profile> extraTraces_;
};

// "num_keep_traces" of the configuration; a negative count (not expected
// from the backend) keeps nothing.
int64_t numKeepTraces(const ApplicationConfig& config);

// The strategy without the tracepoint wrapper, by the first rule that
// applies to the application's configuration ("num_keep_traces",
// "tx_details", "sampling", "ops"). Logs the choice at level 3.
std::unique_ptr<SamplingStrategy> chooseMainStrategy(const ApplicationConfig& config);

}  // namespace gl
