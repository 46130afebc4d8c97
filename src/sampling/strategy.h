// Sampling strategies: per application, which complete traces of an interval
// are kept. The monitor loop offers every trace that is not uploaded at once
// (recordSummary); when the interval closes, the payload builder lets the
// strategy put its traces into the interval (preSubmission).
//
//   configuration --chooseStrategy--> app.Strategy
//   profile --recordSummary--> kept or refused
//   interval close --preSubmission--> app.Current->traces
//
// A strategy sees of its application only what SamplingContext gives (the
// application registry sits above this library and holds the strategy).
// Strategies are used by the monitor loop only and need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/hdr_histogram.h"
#include "appconfig/app_config.h"
#include "util/name_map.h"

namespace gl {

struct Profile;

// What a strategy sees of its application.
struct SamplingContext {
  const ApplicationConfig& Config;
  // Wall-time histograms per service over the last day.
  const NameMap<HdrHistogram>& DailyPerformance;
  // Traces with a call graph submitted per tracepoint reference id.
  CallgraphCounts& CallgraphsCollectedByRef;
};

class SamplingStrategy {
 public:
  virtual ~SamplingStrategy() = default;

  // Puts the traces to submit into the open interval's traces. Does not
  // clear the strategy's own state.
  virtual void preSubmission(std::vector<Profile>& traces, const SamplingContext& app) = 0;

  // Offers a trace; true when the strategy keeps it (it then owns a
  // prepared copy). A refused trace is counted as discarded by the caller.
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

// A strategy that keeps nothing but carries the name (and the parameters) of
// the strategy that the configuration asks for. It stands in until the real
// strategies exist, so the choice is visible in logs and tests.
class PlaceholderStrategy : public SamplingStrategy {
 public:
  PlaceholderStrategy(std::string_view name, int64_t limit, double percentile = 0,
                      std::unique_ptr<SamplingStrategy> wrapped = nullptr)
      : name_(name), limit_(limit), percentile_(percentile), wrapped_(std::move(wrapped)) {}

  void preSubmission(std::vector<Profile>&, const SamplingContext&) override {}
  bool recordSummary(Profile&, const SamplingContext&) override { return false; }
  std::string_view name() const override { return name_; }

  int64_t limit() const { return limit_; }
  double percentile() const { return percentile_; }
  // The main strategy inside a tracepoint wrapper; null otherwise.
  const SamplingStrategy* wrapped() const { return wrapped_.get(); }

 private:
  std::string name_;
  int64_t limit_;
  double percentile_;
  std::unique_ptr<SamplingStrategy> wrapped_;
};

// The strategy without the tracepoint wrapper, by the first rule that
// applies to the application's configuration ("num_keep_traces",
// "tx_details", "sampling", "ops"). Logs the choice at level 3.
std::unique_ptr<SamplingStrategy> chooseMainStrategy(const ApplicationConfig& config);

// A new strategy for the configuration: the main one, wrapped in a
// TracepointStrategy when the configuration has tracepoint rules.
std::unique_ptr<SamplingStrategy> newStrategy(const ApplicationConfig& config);

}  // namespace gl
