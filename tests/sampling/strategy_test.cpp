#include "sampling/strategy.h"

#include <gtest/gtest.h>


namespace gl {
namespace {

TEST(ChooseStrategy, FirstRuleThatApplies) {
  struct {
    const char* name;
    int64_t keep;
    bool txDetails;
    int64_t sampling;
    size_t ops;
    std::string_view want;
    double percentile;
  } cases[] = {
      {"keep 0 wins over sampling", 0, true, 1, 0, kDiscardAllSamplingStrategy, 0},
      {"negative keep keeps nothing", -3, true, 0, 0, kDiscardAllSamplingStrategy, 0},
      {"no details, one trace", 1, false, 1, 0, kSlowestTraceSamplingStrategy, 0},
      {"no details, two traces", 2, false, 0, 0, kPreferLeastRecentlyTraced, 0},
      {"sampling 1", 2, true, 1, 1, kPercentileSamplingStrategy, 90},
      {"sampling 2 even with one op", 2, true, 2, 1, kPercentileSamplingStrategy, 95},
      {"one op", 2, true, 0, 1, kKeepAll, 0},
      {"one op with sampling 3", 2, true, 3, 1, kKeepAll, 0},
      {"low volume", 2, true, 3, 2, kKeepAll, 0},
      {"otherwise", 2, true, 0, 2, kPreferLeastRecentlyTraced, 0},
  };
  for (const auto& c : cases) {
    ApplicationConfig config = ApplicationConfig::defaults();
    config.NumKeepTraces = c.keep;
    config.TransactionDetailsEnabled = c.txDetails;
    config.SamplingStrategy = c.sampling;
    auto ops = std::make_shared<OperationMap>();
    for (size_t i = 0; i < c.ops; ++i) ops->emplace("op" + std::to_string(i), OperationConfig{});
    config.Operations = ops;
    auto strategy = newStrategy(config);
    ASSERT_NE(strategy, nullptr) << c.name;
    EXPECT_EQ(strategy->name(), c.want) << c.name;
    EXPECT_EQ(static_cast<const PlaceholderStrategy&>(*strategy).percentile(), c.percentile) << c.name;
  }
}

TEST(ChooseStrategy, DefaultsAndTracepointWrapper) {
  ApplicationConfig config = ApplicationConfig::defaults();
  EXPECT_EQ(newStrategy(config)->name(), kPreferLeastRecentlyTraced);

  config.NumKeepTraces = 4;
  config.Tracepoints = std::make_shared<const TracepointRuleMap>(TracepointRuleMap{{1, TracepointRule{}}});
  auto strategy = newStrategy(config);
  ASSERT_EQ(strategy->name(), kTracepointStrategy);
  const auto& wrapper = static_cast<const PlaceholderStrategy&>(*strategy);
  EXPECT_EQ(wrapper.limit(), 4);
  ASSERT_NE(wrapper.wrapped(), nullptr);
  EXPECT_EQ(wrapper.wrapped()->name(), kPreferLeastRecentlyTraced);
}

}  // namespace
}  // namespace gl
