// The strategy choice and the four keeping strategies. Each strategy that
// keeps a trace prepares it first (prepareTrace), so only anonymized and
// compacted traces ever reach an interval; the trace is prepared in the
// caller's profile and the strategy keeps a copy of the result.
//
// PreferLeastRecentlyTraced, the default, keeps two traces per tracked
// transaction in two slots: the first slot takes slower traces, the second
// faster ones, so a transaction's extremes are kept. At interval close the
// transactions the backend saw least recently come first.
#include "sampling/strategy.h"

#include <algorithm>

#include "base/debug_info.h"
#include "base/log.h"
#include "sampling/prepare_trace.h"
#include "sampling/tracepoints.h"
#include "util/text.h"

namespace gl {

namespace {

// The transaction's settings when they mark it as of limited visibility.
bool isLimitedVisibility(const ApplicationConfig& config, std::string_view operation) {
  const OperationConfig* op = config.operation(operation);
  return op && op->isLimitedVisibility();
}

// Keeps the first `limit` of `traces` (limit >= 0).
void truncate(std::vector<Profile>& traces, int64_t limit) {
  if (traces.size() > static_cast<size_t>(limit)) traces.resize(static_cast<size_t>(limit));
}

}  // namespace

void sortBySlowness(std::vector<Profile>& traces) {
  std::sort(traces.begin(), traces.end(), [](const Profile& a, const Profile& b) { return a.WallTime > b.WallTime; });
}

void sortByLeastRecentlyTraced(std::vector<Profile>& traces) {
  std::sort(traces.begin(), traces.end(),
            [](const Profile& a, const Profile& b) { return a.LastCollected < b.LastCollected; });
}

int64_t numKeepTraces(const ApplicationConfig& config) { return std::max<int64_t>(config.NumKeepTraces, 0); }

// --- SlowestTraceSamplingStrategy ---

bool SlowestTraceSamplingStrategy::recordSummary(Profile& profile, const SamplingContext& app) {
  if (isLimitedVisibility(app.Config, profile.Operation)) return false;
  if (slowestTrace_ && slowestTrace_->WallTime >= profile.WallTime) return false;
  prepareTrace(profile, app.Config);
  slowestTrace_ = profile;
  return true;
}

void SlowestTraceSamplingStrategy::preSubmission(std::vector<Profile>& traces, const SamplingContext&) {
  traces.clear();
  if (slowestTrace_) traces.push_back(*slowestTrace_);
}

// --- KeepAll ---

bool KeepAll::recordSummary(Profile& profile, const SamplingContext& app) {
  if (profile.Spans.size() < 2 || !app.Config.RealtimeEnabled || limit_ <= 0 ||
      traces_.size() >= static_cast<size_t>(limit_)) {
    return false;
  }
  logMsg(3, "[KeepAll]: Summarize Trace for %s, currently %d/%d traces", text::cutForLog(profile.Operation),
         traces_.size(), limit_);
  prepareTrace(profile, app.Config);
  traces_.push_back(profile);
  return true;
}

void KeepAll::preSubmission(std::vector<Profile>& traces, const SamplingContext&) { traces = traces_; }

// --- PercentileSamplingStrategy ---

bool PercentileSamplingStrategy::recordSummary(Profile& profile, const SamplingContext& app) {
  if (profile.Service.empty()) profile.Service = "__default";
  if (isLimitedVisibility(app.Config, profile.Operation)) return false;
  auto daily = app.DailyPerformance.find(profile.Service);
  if (daily == app.DailyPerformance.end()) return false;
  const HdrHistogram& histogram = daily->second;

  const int64_t v = histogram.valueAtPercentile(percentile_);
  logMsg(3, "[PercentileSampling] testing at service %s percentile %d%% value: %d <= new trace with %d",
         text::cutForLog(profile.Service), static_cast<int64_t>(percentile_), v, profile.WallTime);
  if (histogram.totalCount() == 0 || profile.WallTime < v) return false;

  prepareTrace(profile, app.Config);
  traces_.push_back(profile);
  if (traces_.size() > static_cast<size_t>(std::max<int64_t>(limit_, 0))) {
    sortBySlowness(traces_);
    truncate(traces_, std::max<int64_t>(limit_, 0));
    logMsg(3, "[PercentileSampling] tpm limit of %d reached, discarding of fastest trace", limit_);
  }
  // Kept also when the new trace was itself the one cut off.
  return true;
}

void PercentileSamplingStrategy::preSubmission(std::vector<Profile>& traces, const SamplingContext&) {
  traces = traces_;
}

// --- PreferLeastRecentlyTraced ---

bool PreferLeastRecentlyTraced::recordSummary(Profile& profile, const SamplingContext& app) {
  if (profile.Spans.size() < 2 || !app.Config.RealtimeEnabled || numKeepTraces(app.Config) == 0) return false;
  if (traces_.size() >= kMaxLen) {
    // Applies to every trace, also of transactions already held.
    add(debugInfo.StrategyLimitOverflows);
    return false;
  }

  const OperationConfig* op = app.Config.operation(profile.Operation);
  if (op == nullptr || op->isLimitedVisibility()) {
    logMsg(3,
           "[PreferLeastRecentlyTraced]: Summarize extra trace for non-tracked or inactive transaction %s, currently "
           "%d transactions with traces, %d extra traces",
           text::cutForLog(profile.Operation), traces_.size(), extraTraces_.size());
    prepareTrace(profile, app.Config);
    extraTraces_.push_back(profile);
    if (extraTraces_.size() > kMaxExtraTraces) {
      sortBySlowness(extraTraces_);
      extraTraces_.resize(kMaxExtraTraces);
    }
    return true;
  }

  std::vector<Profile>& held = traces_[profile.Operation];
  profile.LastCollected = op->LastCollected.toSystem();
  logMsg(3,
         "[PreferLeastRecentlyTraced]: Summarize Trace for %s last collected at %s, current %d transactions with "
         "traces, %d in current transaction",
         text::cutForLog(profile.Operation), formatTimestamp(op->LastCollected), traces_.size(), held.size());
  // Prepared even when it is then refused.
  prepareTrace(profile, app.Config);

  if (held.size() < kTracesPerTransaction) {
    held.push_back(profile);
    return true;
  }
  // The first slot is replaced only by slower traces, the second only by
  // faster ones.
  if (profile.WallTime > held[0].WallTime) {
    held[0] = profile;
    return true;
  }
  if (profile.WallTime < held[1].WallTime) {
    held[1] = profile;
    return true;
  }
  return false;
}

void PreferLeastRecentlyTraced::preSubmission(std::vector<Profile>& traces, const SamplingContext& app) {
  std::vector<Profile> all;
  for (const auto& [operation, held] : traces_) all.insert(all.end(), held.begin(), held.end());
  sortByLeastRecentlyTraced(all);

  const auto keep = static_cast<size_t>(numKeepTraces(app.Config));
  truncate(all, static_cast<int64_t>(keep));
  if (all.size() < keep && !extraTraces_.empty()) {
    sortBySlowness(extraTraces_);
    const size_t more = std::min(keep - all.size(), extraTraces_.size());
    all.insert(all.end(), extraTraces_.begin(), extraTraces_.begin() + static_cast<ptrdiff_t>(more));
  }
  traces = std::move(all);
}

// --- The choice ---

std::unique_ptr<SamplingStrategy> chooseMainStrategy(const ApplicationConfig& c) {
  const int64_t n = numKeepTraces(c);

  if (n == 0) {
    logMsg(3, "Setting application strategy to DiscardAllSamplingStrategy, because num keep traces = 0");
    return std::make_unique<DiscardAllSamplingStrategy>();
  }
  if (!c.TransactionDetailsEnabled && n == 1) {
    logMsg(3, "Setting application strategy to SlowestTraceSamplingStrategy");
    return std::make_unique<SlowestTraceSamplingStrategy>();
  }
  if (c.SamplingStrategy == 1) return std::make_unique<PercentileSamplingStrategy>(90.0, n);
  if (c.SamplingStrategy == 2) return std::make_unique<PercentileSamplingStrategy>(95.0, n);
  if (orEmpty(c.Operations).size() == 1) {
    logMsg(3, "Setting application strategy to KeepAll, due to not using transactions");
    return std::make_unique<KeepAll>(n);
  }
  if (c.SamplingStrategy == 3) {
    logMsg(3, "Setting application strategy to KeepAll, due to low request volume");
    return std::make_unique<KeepAll>(n);
  }
  logMsg(3, "Setting application strategy to PreferLeastRecentlyTraced");
  return std::make_unique<PreferLeastRecentlyTraced>();
}

std::unique_ptr<SamplingStrategy> SamplingStrategy::create(const ApplicationConfig& config) {
  auto main = chooseMainStrategy(config);
  if (config.hasTracepoints()) {
    logMsg(3, "wrapping sampling strategy in TracepointStrategy");
    main = std::make_unique<TracepointStrategy>(std::move(main), numKeepTraces(config));
  }
  return main;
}

}  // namespace gl
