/*
 * Exercises the choice of a sampling strategy from an application's configuration, and then how
 * the strategies keep traces. Most tests follow the same path: offer traces through recordSummary,
 * compare its verdict with a table, then let preSubmission write the survivors into an interval
 * and compare their wall times. FakeApp holds the configuration and daily histograms, and its
 * context is built anew for each call, so a change to the app takes effect from the next call. The
 * order of offers matters, because a strategy's verdict depends on what it already holds.
 */
#include "sampling/strategy.h"

#include <gtest/gtest.h>

#include "appconfig/timestamp.h"
#include "base/debug_info.h"
#include "sampling/tracepoints.h"
#include "sampling_test_support.h"

namespace gl {
namespace {

using sampletest::FakeApp;
using sampletest::trace;
using sampletest::wallTimes;

// The rows follow the precedence of the rules, and several would satisfy a later rule too. With
// keep 0 and sampling 1 the discarding strategy is chosen, not the percentile one. With sampling 2
// and one operation the percentile strategy wins over KeepAll. Reordering the rules breaks such
// rows first.
TEST(ChooseStrategy, FirstRuleThatApplies) {
  struct {
    const char* name;
    int64_t keep;
    bool txDetails;
    int64_t sampling;
    size_t ops;
    std::string_view want;
    double percentile;
    int64_t limit;
  } cases[] = {
      {"keep 0 wins over sampling", 0, true, 1, 0, kDiscardAllSamplingStrategy, 0, 0},
      {"negative keep keeps nothing", -3, true, 0, 0, kDiscardAllSamplingStrategy, 0, 0},
      {"no details, one trace", 1, false, 1, 0, kSlowestTraceSamplingStrategy, 0, 0},
      {"no details, two traces", 2, false, 0, 0, kPreferLeastRecentlyTraced, 0, 0},
      {"sampling 1", 2, true, 1, 1, kPercentileSamplingStrategy, 90, 2},
      {"sampling 2 even with one op", 3, true, 2, 1, kPercentileSamplingStrategy, 95, 3},
      {"one op", 4, true, 0, 1, kKeepAll, 0, 4},
      {"one op with sampling 3", 2, true, 3, 1, kKeepAll, 0, 2},
      {"low volume", 5, true, 3, 2, kKeepAll, 0, 5},
      {"otherwise", 2, true, 0, 2, kPreferLeastRecentlyTraced, 0, 0},
  };
  for (const auto& c : cases) {
    ApplicationConfig config = ApplicationConfig::defaults();
    config.NumKeepTraces = c.keep;
    config.TransactionDetailsEnabled = c.txDetails;
    config.SamplingStrategy = c.sampling;
    auto ops = std::make_shared<OperationMap>();
    // Only the number of operations differs between rows, so the names and their default settings
    // are mere filler.
    for (size_t i = 0; i < c.ops; ++i) ops->emplace("op" + std::to_string(i), OperationConfig{});
    config.Operations = ops;
    auto strategy = SamplingStrategy::create(config);
    ASSERT_NE(strategy, nullptr) << c.name;
    EXPECT_EQ(strategy->name(), c.want) << c.name;
    // Percentile and limit are compared only for the strategies that have them. In the other rows
    // the zeros are placeholders that nothing checks.
    if (auto* p = dynamic_cast<PercentileSamplingStrategy*>(strategy.get())) {
      EXPECT_EQ(p->percentile(), c.percentile) << c.name;
      EXPECT_EQ(p->limit(), c.limit) << c.name;
    }
    if (auto* k = dynamic_cast<KeepAll*>(strategy.get())) {
      EXPECT_EQ(k->limit(), c.limit) << c.name;
    }
  }
}

TEST(ChooseStrategy, DefaultsAndTracepointWrapper) {
  ApplicationConfig config = ApplicationConfig::defaults();
  EXPECT_EQ(SamplingStrategy::create(config)->name(), kPreferLeastRecentlyTraced);

  config.NumKeepTraces = 4;
  // A single rule is enough to have the strategy wrapped. The wrapper takes its limit from
  // NumKeepTraces, here 4, while the strategy inside is still chosen by the usual rules.
  config.Tracepoints = std::make_shared<const TracepointRuleMap>(TracepointRuleMap{{1, TracepointRule{}}});
  auto strategy = SamplingStrategy::create(config);
  ASSERT_EQ(strategy->name(), kTracepointStrategy);
  const auto& wrapper = dynamic_cast<const TracepointStrategy&>(*strategy);
  EXPECT_EQ(wrapper.limit(), 4);
  EXPECT_EQ(wrapper.mainStrategy().name(), kPreferLeastRecentlyTraced);

  // A negative keep count must reach the wrapper as 0, not as a negative limit.
  config.NumKeepTraces = -1;
  EXPECT_EQ(dynamic_cast<const TracepointStrategy&>(*SamplingStrategy::create(config)).limit(), 0);
}

TEST(SlowestTrace, KeepsTheSlowestTraceOfVisibleTransactions) {
  FakeApp app;
  app.setOperations({{"/limited", OperationConfig{{}, 32, 0}}});
  SlowestTraceSamplingStrategy s;
  // The second 100 is refused because a trace must be strictly slower than the one held. 300 then
  // replaces 100, and 200 comes too late. The 900 would win on time alone, but its operation's
  // settings exclude it.
  struct {
    const char* op;
    int64_t wallMs;
    bool kept;
  } offers[] = {{"/a", 100, true}, {"/a", 100, false}, {"/b", 50, false},
                {"/b", 300, true}, {"/limited", 900, false}, {"/a", 200, false}};
  for (const auto& o : offers) {
    Profile p = trace(o.op, o.wallMs);
    EXPECT_EQ(s.recordSummary(p, app.context()), o.kept) << o.op << " " << o.wallMs;
    EXPECT_EQ(p.ParsedCanary, o.kept) << "only a kept trace is prepared";
  }
  std::vector<Profile> interval;
  s.preSubmission(interval, app.context());
  ASSERT_EQ(wallTimes(interval), std::vector<int64_t>{300});
  EXPECT_TRUE(interval[0].ParsedCanary);

  SlowestTraceSamplingStrategy empty;
  // The interval now holds two traces, and a strategy that kept none must still clear them:
  // preSubmission replaces the content of the interval, it does not append.
  interval.push_back(trace("/x", 1));
  empty.preSubmission(interval, app.context());
  EXPECT_TRUE(interval.empty());
}

TEST(KeepAll, KeepsTheFirstTracesWithSpansUpToTheLimit) {
  FakeApp app;
  KeepAll s(3);
  // A trace with one span is refused without using up the limit, so 11, 12 and 14 fill the three
  // places and 15 finds none. Arrival decides here, not slowness.
  struct {
    int64_t wallMs;
    size_t spans;
    bool kept;
  } offers[] = {{10, 1, false}, {11, 2, true}, {12, 5, true}, {13, 1, false}, {14, 2, true}, {15, 2, false}};
  for (const auto& o : offers) {
    Profile p = trace("/a", o.wallMs, o.spans);
    EXPECT_EQ(s.recordSummary(p, app.context()), o.kept) << o.wallMs;
  }
  std::vector<Profile> interval;
  s.preSubmission(interval, app.context());
  EXPECT_EQ(wallTimes(interval), (std::vector<int64_t>{11, 12, 14}));
  for (const auto& t : interval) EXPECT_TRUE(t.ParsedCanary);
  // The strategy is not emptied: the next interval gets the same traces.
  s.preSubmission(interval, app.context());
  EXPECT_EQ(interval.size(), 3u);

  app.Config.RealtimeEnabled = false;
  // A new instance is needed because the first one is full and would refuse the trace anyway. The
  // three spans rule out the other reason for a refusal.
  KeepAll off(3);
  Profile p = trace("/a", 10, 3);
  EXPECT_FALSE(off.recordSummary(p, app.context())) << "realtime off";
  app.Config.RealtimeEnabled = true;
  KeepAll none(0);
  EXPECT_FALSE(none.recordSummary(p, app.context())) << "limit 0";
}

TEST(Percentile, KeepsTheSlowestTracesAtOrAboveTheDailyPercentile) {
  FakeApp app;
  app.setOperations({{"/limited", OperationConfig{{}, 32, 0}}});
  PercentileSamplingStrategy s(90.0, 2);

  Profile noHistogram = trace("/a", 5000);
  EXPECT_FALSE(s.recordSummary(noHistogram, app.context())) << "no daily histogram for the service";
  // An empty list creates the histogram without recording a value, which is a different case from
  // having no histogram at all.
  app.recordDaily("shop", {});
  EXPECT_FALSE(s.recordSummary(noHistogram, app.context())) << "an empty daily histogram";

  app.recordDaily("shop", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
  // The bound is read back from the histogram, which stores values with limited precision, so the
  // rows at p90 - 1 and p90 hit the exact edge whatever value it reports.
  const int64_t p90 = app.DailyPerformance.find("shop")->second.valueAtPercentile(90.0);
  // With a limit of 2, p90 and p90 + 1 are both accepted when they arrive, yet neither is left
  // once 500 and 400 have come. A true result therefore does not promise that the trace is
  // submitted.
  struct {
    const char* op;
    int64_t wallMs;
    bool kept;
  } offers[] = {{"/a", p90 - 1, false}, {"/a", p90, true},      {"/limited", 5000, false},
                {"/b", 500, true},      {"/c", p90 + 1, true}, {"/d", 400, true}};
  for (const auto& o : offers) {
    Profile p = trace(o.op, o.wallMs);
    EXPECT_EQ(s.recordSummary(p, app.context()), o.kept) << o.op << " " << o.wallMs;
  }
  std::vector<Profile> interval;
  s.preSubmission(interval, app.context());
  EXPECT_EQ(wallTimes(interval), (std::vector<int64_t>{500, 400})) << "the two slowest remain";

  // A trace without service is compared under "__default".
  app.recordDaily("__default", {1});
  // At 1000 ms the trace is also slower than the two already held, so a full strategy is no reason
  // to refuse it. The fallback name is written into the caller's profile.
  Profile unnamed = trace("/e", 1000, 2, "");
  EXPECT_TRUE(s.recordSummary(unnamed, app.context()));
  EXPECT_EQ(unnamed.Service, "__default");
}

TEST(PreferLeastRecentlyTraced, FirstSlotTakesSlowerSecondSlotFasterTraces) {
  FakeApp app;
  app.setOperations({{"/a", OperationConfig{}}, {"/b", OperationConfig{}}});
  PreferLeastRecentlyTraced s;
  // Each transaction has two slots. 300 fills the empty second one, 200 beats the 100 in the
  // first, 50 undercuts the 300 in the second, and 250 beats 200. 120 is neither slower than 250
  // nor faster than 50, so it is refused.
  struct {
    int64_t wallMs;
    bool kept;
    std::vector<int64_t> slots;
  } offers[] = {
      {100, true, {100}},     {300, true, {100, 300}}, {200, true, {200, 300}},
      {50, true, {200, 50}},  {250, true, {250, 50}},  {120, false, {250, 50}},
  };
  for (const auto& o : offers) {
    Profile p = trace("/a", o.wallMs);
    EXPECT_EQ(s.recordSummary(p, app.context()), o.kept) << o.wallMs;
    EXPECT_TRUE(p.ParsedCanary) << "prepared even when refused";
    EXPECT_EQ(wallTimes(s.traces().at("/a")), o.slots) << o.wallMs;
  }
  Profile oneSpan = trace("/b", 1, 1);
  EXPECT_FALSE(s.recordSummary(oneSpan, app.context()));
  // The refusal must not leave an empty entry behind for the transaction.
  EXPECT_EQ(s.traces().count("/b"), 0u);
}

TEST(PreferLeastRecentlyTraced, SubmitsLeastRecentlyTracedTransactionsFirst) {
  FakeApp app;
  const auto now = std::chrono::system_clock::now();
  OperationConfig yesterday, never, anHourAgo;
  yesterday.LastCollected = Timestamp::fromSystem(now - std::chrono::hours(24));
  anHourAgo.LastCollected = Timestamp::fromSystem(now - std::chrono::hours(1));
  app.setOperations({{"/A", yesterday}, {"/B", never}, {"/C", anHourAgo}});
  app.Config.NumKeepTraces = 2;
  PreferLeastRecentlyTraced s;
  // The traces are offered in an order that differs from the expected one, and all take 100 ms, so
  // neither arrival nor slowness can explain the result. With two places, "/C", traced an hour
  // ago, is left out.
  for (const char* op : {"/C", "/A", "/B"}) {
    Profile p = trace(op, 100);
    ASSERT_TRUE(s.recordSummary(p, app.context()));
  }
  std::vector<Profile> interval;
  s.preSubmission(interval, app.context());
  ASSERT_EQ(interval.size(), 2u);
  EXPECT_EQ(interval[0].Operation, "/B");
  EXPECT_EQ(interval[1].Operation, "/A");
}

TEST(PreferLeastRecentlyTraced, ExtraTracesKeepTheTenSlowestAndFillTheRoomLeft) {
  FakeApp app;
  app.setOperations({{"/tracked", OperationConfig{}}, {"/limited", OperationConfig{{}, 32, 0}}});
  app.Config.NumKeepTraces = 3;
  PreferLeastRecentlyTraced s;
  // Odd times go to an operation that is not configured and even ones to the limited one; both end
  // up among the extra traces. The eleventh offer pushes out the 1 ms trace.
  for (int64_t ms = 1; ms <= 11; ++ms) {
    Profile p = trace(ms % 2 ? "/untracked" : "/limited", ms);
    EXPECT_TRUE(s.recordSummary(p, app.context()));
  }
  std::vector<Profile> extras = s.extraTraces();
  sortBySlowness(extras);
  EXPECT_EQ(wallTimes(extras), (std::vector<int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

  Profile tracked = trace("/tracked", 1);
  ASSERT_TRUE(s.recordSummary(tracked, app.context()));
  std::vector<Profile> interval;
  s.preSubmission(interval, app.context());
  // The tracked trace comes first although it is the fastest; the extras only fill the two places
  // left of three, slowest first.
  EXPECT_EQ(wallTimes(interval), (std::vector<int64_t>{1, 11, 10}));
}

TEST(PreferLeastRecentlyTraced, SixtyTransactionsFillItAndEveryFurtherTraceCountsAsOverflow) {
  FakeApp app;
  auto ops = std::make_shared<OperationMap>();
  for (int i = 0; i <= 60; ++i) ops->emplace("/op" + std::to_string(i), OperationConfig{});
  app.Config.Operations = ops;
  PreferLeastRecentlyTraced s;
  for (int i = 0; i < 60; ++i) {
    Profile p = trace("/op" + std::to_string(i), 10);
    ASSERT_TRUE(s.recordSummary(p, app.context()));
  }
  // The counter is global to the process, so only its growth is compared.
  const uint32_t before = load(debugInfo.StrategyLimitOverflows);
  // Once full, the strategy refuses even "/op0", which it already holds with just one trace, and
  // an operation that is not configured.
  for (const char* op : {"/op60", "/op0", "/untracked"}) {
    Profile p = trace(op, 99);
    EXPECT_FALSE(s.recordSummary(p, app.context())) << op;
  }
  EXPECT_EQ(load(debugInfo.StrategyLimitOverflows) - before, 3u);

  app.Config.NumKeepTraces = 0;
  PreferLeastRecentlyTraced none;
  Profile p = trace("/op1", 10);
  EXPECT_FALSE(none.recordSummary(p, app.context()));
}

TEST(Orderings, SlownessAndLeastRecentlyTraced) {
  std::vector<Profile> traces = {trace("/a", 5), trace("/b", 50), trace("/c", 20)};
  sortBySlowness(traces);
  EXPECT_EQ(wallTimes(traces), (std::vector<int64_t>{50, 20, 5}));

  // The indexes refer to the order after the first sort: 50 gets hour 10, 20 gets the zero
  // timestamp and 5 gets hour 5. The zero timestamp has to sort before any real one.
  traces[0].LastCollected = std::chrono::system_clock::time_point(std::chrono::hours(10));
  traces[1].LastCollected = Timestamp{}.toSystem();  // never traced
  traces[2].LastCollected = std::chrono::system_clock::time_point(std::chrono::hours(5));
  sortByLeastRecentlyTraced(traces);
  EXPECT_EQ(wallTimes(traces), (std::vector<int64_t>{20, 5, 50}));
}

}  // namespace
}  // namespace gl
