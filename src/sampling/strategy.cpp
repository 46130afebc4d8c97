// Strategy choice from an application's configuration. The strategies
// themselves are stand-ins (PlaceholderStrategy) that keep nothing; the
// choice, its parameters and its log lines are final.
#include "sampling/strategy.h"

#include <algorithm>

#include "base/log.h"

namespace gl {

std::unique_ptr<SamplingStrategy> chooseMainStrategy(const ApplicationConfig& c) {
  // A negative count is not expected from the backend; it keeps nothing.
  const int64_t n = std::max<int64_t>(c.NumKeepTraces, 0);

  if (n == 0) {
    logMsg(3, "Setting application strategy to DiscardAllSamplingStrategy, because num keep traces = 0");
    return std::make_unique<PlaceholderStrategy>(kDiscardAllSamplingStrategy, 0);
  }
  if (!c.TransactionDetailsEnabled && n == 1) {
    logMsg(3, "Setting application strategy to SlowestTraceSamplingStrategy");
    return std::make_unique<PlaceholderStrategy>(kSlowestTraceSamplingStrategy, 1);
  }
  if (c.SamplingStrategy == 1) return std::make_unique<PlaceholderStrategy>(kPercentileSamplingStrategy, n, 90.0);
  if (c.SamplingStrategy == 2) return std::make_unique<PlaceholderStrategy>(kPercentileSamplingStrategy, n, 95.0);
  if (orEmpty(c.Operations).size() == 1) {
    logMsg(3, "Setting application strategy to KeepAll, due to not using transactions");
    return std::make_unique<PlaceholderStrategy>(kKeepAll, n);
  }
  if (c.SamplingStrategy == 3) {
    logMsg(3, "Setting application strategy to KeepAll, due to low request volume");
    return std::make_unique<PlaceholderStrategy>(kKeepAll, n);
  }
  logMsg(3, "Setting application strategy to PreferLeastRecentlyTraced");
  return std::make_unique<PlaceholderStrategy>(kPreferLeastRecentlyTraced, n);
}

std::unique_ptr<SamplingStrategy> newStrategy(const ApplicationConfig& config) {
  auto main = chooseMainStrategy(config);
  if (config.hasTracepoints()) {
    logMsg(3, "wrapping sampling strategy in TracepointStrategy");
    main = std::make_unique<PlaceholderStrategy>(kTracepointStrategy, config.NumKeepTraces, 0, std::move(main));
  }
  return main;
}

}  // namespace gl
