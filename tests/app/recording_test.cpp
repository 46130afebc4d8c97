/*
 * Feeds measurements through recordMeasurement, or calls the aggregate functions directly, and
 * checks what ends up in aggregates, histograms, counters and the log. A test sets switches and
 * per-transaction flags on the application's Config, records its requests and looks up the service
 * and operation aggregates of the current interval. Current holds the figures of one interval and
 * can be replaced, while DailyPerformance and SeenServices belong to the Application and outlast
 * it. Configuration has to be in place before the recording, because targets and flags are applied
 * while a request is recorded.
 */
#include "app/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "trace/measurement.h"

namespace gl {
namespace {

using ::testing::Pointee;
using ::testing::Property;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Leaves status code, error fields, tags and downstream times at their defaults, so a test sets
// just the ones it is about.
Measurement request(std::string service, std::string op, int64_t wallTime) {
  Measurement m;
  m.ApiKey = std::string(kKey);
  m.Service = std::move(service);
  m.Operation = std::move(op);
  m.WallTime = wallTime;
  return m;
}

// The initialisers read the counters at construction, so declaring a Counters takes a snapshot.
// The debugInfo counters are global and keep the counts of earlier tests, which is why tests
// compare differences and not absolute values.
struct Counters {
  uint32_t measurements = load(debugInfo.Measurements);
  uint32_t http = load(debugInfo.HttpMeasurements);
  uint32_t ignored = load(debugInfo.IgnoredMeasurements);
};

class RecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    savedVerbosity_ = conf.VerbosityLevel;
    conf.VerbosityLevel = 3;
    // The tap captures this fixture, so TearDown has to remove it before the fixture is destroyed;
    // a later log line would otherwise write into a dead vector.
    daemonLog().setTap([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override {
    daemonLog().setTap(nullptr);
    conf.VerbosityLevel = savedVerbosity_;
  }

  // Looks the application up on every call, and creates it when missing, so it stays correct after
  // a test replaces apps with an empty map. A reference kept across such a replacement would
  // dangle.
  Application& app() { return getApplication(kKey, apps); }

  // Replaces the whole map; transactions set by an earlier call are gone. The same holds for the
  // two setters below.
  void setOperations(OperationMap ops) { app().Config.Operations = std::make_shared<const OperationMap>(std::move(ops)); }
  void setServiceTarget(std::string service, int64_t target) {
    app().Config.ServiceConfig =
        std::make_shared<const ServiceConfigMap>(ServiceConfigMap{{std::move(service), ServiceConfig{true, target}}});
  }
  void setFeature(std::string name, bool on) {
    app().Config.Features = std::make_shared<const FlagMap>(FlagMap{{std::move(name), on}});
  }

  // Searches without creating, so a test can check that a service was not recorded. The pointer
  // goes into the current interval and is invalid once Current or apps is replaced.
  AggregatedService* service(std::string_view name) {
    auto it = app().Current->Services.find(name);
    return it == app().Current->Services.end() ? nullptr : &it->second;
  }
  AggregatedOperation* operation(std::string_view svc, std::string_view op) {
    AggregatedService* s = service(svc);
    if (!s) return nullptr;
    auto it = s->Operations.find(op);
    return it == s->Operations.end() ? nullptr : &it->second;
  }
  // Lines logged since the start of the test, without their time prefix.
  bool logged(std::string_view text) const {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ApplicationMap apps;
  std::vector<std::string> logs;

 private:
  int64_t savedVerbosity_ = 0;
};

TEST_F(RecordingTest, EmptyAndAllServicesRecordUnderDefault) {
  for (const char* name : {"", "all"}) {
    // recordMeasurement rewrites Service in the measurement itself, so a fresh one is built for
    // each name.
    Measurement m = request(name, "checkout", 10);
    recordMeasurement(m, apps);
    EXPECT_EQ(m.Service, "__default");
  }
  ASSERT_NE(service("__default"), nullptr);
  // Both names add to the same aggregate, hence two requests under one service and none under
  // "all".
  EXPECT_EQ(service("__default")->Count, 2);
  EXPECT_EQ(service("all"), nullptr);
  EXPECT_NE(app().LastContact, Clock::time_point{});
}

// Rules that stop a measurement before it reaches any aggregate.
TEST_F(RecordingTest, DiscardRules) {
  struct Case {
    const char* name;
    std::function<void(Application&)> configure;
    std::string service;
    OperationMap ops;
    uint32_t measurements, http, ignored;  // counter deltas
    const char* logLine;                   // expected log text, or empty
  };
  // A discarded request still counts as a measurement, or as an HTTP one for the external service.
  // IgnoredMeasurements rises for an inactive service or transaction, but not when a switch is off
  // or the name is illegal. Flag 1 marks the transaction as ignored.
  const Case cases[] = {
      {"realtime off", [](Application& a) { a.Config.RealtimeEnabled = false; }, "shop", {}, 1, 0, 0, ""},
      {"external monitoring off", [](Application& a) { a.Config.ExternalHttpRequestMonitoring = false; },
       "__default[external]", {}, 0, 1, 0, ""},
      {"inactive service, listed with false",
       [](Application& a) { a.Config.InactiveServices = std::make_shared<const FlagMap>(FlagMap{{"shop", false}}); },
       "shop", {}, 1, 0, 1, "Discard measurement for inactive service shop"},
      {"ignored transaction", [](Application&) {}, "shop", {{"checkout", OperationConfig{{}, 1, 0}}}, 1, 0, 1,
       "Discard measurement for inactive transaction checkout"},
      {"blank in service name", [](Application&) {}, "my shop", {}, 1, 0, 0, ""},
      {"quote in service name", [](Application&) {}, "my\"shop", {}, 1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map gives the case an application with default settings and no aggregates, so nothing
    // carries over from the case before.
    apps = ApplicationMap{};
    logs.clear();
    c.configure(app());
    setOperations(c.ops);
    Counters before;
    Measurement m = request(c.service, "checkout", 10);
    recordMeasurement(m, apps);

    EXPECT_EQ(load(debugInfo.Measurements) - before.measurements, c.measurements);
    EXPECT_EQ(load(debugInfo.HttpMeasurements) - before.http, c.http);
    EXPECT_EQ(load(debugInfo.IgnoredMeasurements) - before.ignored, c.ignored);
    // Null covers both outcomes: the service was not created, or it exists without this
    // transaction.
    EXPECT_EQ(operation(c.service, "checkout"), nullptr);
    EXPECT_TRUE(app().DailyPerformance.empty());
    if (*c.logLine) {
      EXPECT_TRUE(logged(c.logLine)) << testing::PrintToString(logs);
    }
    // An ignored transaction does create its service, because the service lists it as activity;
    // its request count must then stay zero.
    if (AggregatedService* s = service(c.service)) {
      EXPECT_EQ(s->Count, 0);
    }
  }
}

TEST_F(RecordingTest, IgnoredTransactionIsListedAsActivity) {
  setOperations({{"checkout", OperationConfig{{}, 1, 0}}});
  Measurement m = request("shop", "checkout", 10);
  recordMeasurement(m, apps);
  ASSERT_NE(service("shop"), nullptr);
  // Ignored transactions leave their name here and get no operation aggregate, so they can still
  // be reported as seen.
  EXPECT_THAT(service("shop")->IgnoredTransactionsActivity.get("checkout"), Pointee(true));
  EXPECT_EQ(service("shop")->Operations.size(), 0u);
}

TEST_F(RecordingTest, ExternalServiceIsRecordedWhenMonitoringIsOn) {
  // No switch is set in this test, so it relies on external monitoring being on by default.
  Counters before;
  Measurement m = request("__default[external]", "api.example.com", 10);
  recordMeasurement(m, apps);
  EXPECT_EQ(load(debugInfo.HttpMeasurements) - before.http, 1u);
  EXPECT_EQ(load(debugInfo.Measurements) - before.measurements, 0u);
  ASSERT_NE(operation("__default[external]", "api.example.com"), nullptr);
  EXPECT_EQ(app().SeenServices.count("__default[external]"), 0u);  // names with "[" get no metadata
}

TEST_F(RecordingTest, ResponseTimeTargets) {
  struct Case {
    int64_t serviceTarget;
    int64_t rtt;
    bool feature;
    int64_t flags;
    int64_t wallTime;
    bool exceeded;
  };
  // The transaction's own target, rtt, wins when the feature is on and rtt is not zero; otherwise
  // the service target counts, and zero there means no target. In the first row 300 is compared
  // with 500 and passes, in the second with 200 and exceeds it.
  const Case cases[] = {
      {200, 500, true, 0, 300, false},   // the transaction's own target applies
      {200, 500, false, 0, 300, true},   // without the feature the service target applies
      {200, 0, true, 0, 300, true},      // no own target: the service's
      {0, 500, true, 0, 600, true},
      {200, 0, true, 0, 200, false},     // equal is within the target
      {0, 0, true, 0, 60000, false},     // no target at all
      {200, 500, true, 64, 9999, false},  // flag 64: targets never apply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "service " << c.serviceTarget << ", rtt " << c.rtt << ", feature "
                                    << c.feature << ", flags " << c.flags << ", wt " << c.wallTime);
    apps = ApplicationMap{};
    setServiceTarget("shop", c.serviceTarget);
    setFeature("response_time_target", c.feature);
    setOperations({{"checkout", OperationConfig{{}, c.flags, c.rtt}}});
    Measurement m = request("shop", "checkout", c.wallTime);
    recordMeasurement(m, apps);

    EXPECT_EQ(m.ResponseTimeTargetExceeded, c.exceeded);
    // An overrun turns a request that reported no error into an error, so the error counts below
    // rise together with the overrun counts.
    EXPECT_EQ(m.Error, c.exceeded);
    int64_t n = c.exceeded ? 1 : 0;
    EXPECT_EQ(service("shop")->ResponseTimeTargetExceededCount, n);
    EXPECT_EQ(service("shop")->ErrorCount, n);
    EXPECT_EQ(operation("shop", "checkout")->ResponseTimeTargetExceededCount, n);
    EXPECT_EQ(operation("shop", "checkout")->ErrorCount, n);
  }
}

TEST_F(RecordingTest, NoAggregateSkipsTheServiceOnly) {
  // Flag 4 keeps the request out of the service's count and histogram. The transaction and the
  // daily histogram of the service still receive it.
  setOperations({{"checkout", OperationConfig{{}, 4, 0}}});
  Measurement m = request("shop", "checkout", 10);
  recordMeasurement(m, apps);
  EXPECT_EQ(service("shop")->Count, 0);
  EXPECT_EQ(service("shop")->ResponseHistogram.totalCount(), 0);
  EXPECT_EQ(operation("shop", "checkout")->Count, 1);
  EXPECT_THAT(app().DailyPerformance.get("shop"), Pointee(Property(&HdrHistogram::totalCount, 1)));
}

TEST_F(RecordingTest, LimitedVisibilityKeepsCountersOnly) {
  setServiceTarget("shop", 100);
  // Flag 32 limits what the transaction stores, so its histogram and downstreams stay empty even
  // though downstreams are switched on above. The target of 100 is exceeded by the 150 below.
  setOperations({{"checkout", OperationConfig{{}, 32, 0}}});
  app().Config.TransactionDownstreamEnabled = true;
  Measurement m = request("shop", "checkout", 150);
  m.Memory = 2048;
  m.Downstream["sql"] = 5000;
  recordMeasurement(m, apps);

  const AggregatedOperation& op = *operation("shop", "checkout");
  EXPECT_EQ(op.Count, 1);
  // After a single request the impact equals its wall time.
  EXPECT_EQ(op.Impact, 150);
  EXPECT_EQ(op.Max, 150);
  EXPECT_EQ(op.MemoryMax, 2048);
  EXPECT_EQ(op.MemorySum, 2048);
  EXPECT_EQ(op.ErrorCount, 1);  // the target overrun makes it an error ...
  EXPECT_EQ(op.ResponseTimeTargetExceededCount, 0);  // ... but overruns are not counted
  EXPECT_EQ(op.ResponseHistogram.totalCount(), 0);
  EXPECT_TRUE(op.Downstream.empty());
  // The limit applies to the transaction; the service still counts the overrun.
  EXPECT_EQ(service("shop")->ResponseTimeTargetExceededCount, 1);
}

TEST_F(RecordingTest, WallTimeBeyondRangeIsStoredAs60000AndDropped) {
  Measurement m = request("shop", "checkout", 70000);
  recordMeasurement(m, apps);

  const AggregatedService& s = *service("shop");
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_EQ(s.Count, 1);
  // Slot 1258 is where 60000 falls in a histogram with two significant figures: 60000 >> 8 is 234,
  // and 9 * 128 + (234 - 128) gives 1258. The dropped request is thus still part of the
  // distribution.
  EXPECT_EQ(s.ResponseHistogram.countAt(1258), 1);
  const AggregatedOperation& op = *operation("shop", "checkout");
  EXPECT_EQ(op.Dropped, 1);
  // The maximum keeps the real wall time, not the 60000 that the histogram stores.
  EXPECT_EQ(op.Max, 70000);
  // Slots are 2048 wide at this height: 60000 / 2048 gives 29, so the slot runs from 59392 to
  // 61439, and the percentile reports its upper end.
  EXPECT_EQ(op.ResponseHistogram.valueAtPercentile(100), 61439);  // the 1-figure slot of 60000
  // The daily histogram exists for the service but does not take the value, not even as 60000.
  EXPECT_THAT(app().DailyPerformance.get("shop"), Pointee(Property(&HdrHistogram::totalCount, 0)));
}

TEST_F(RecordingTest, DownstreamTimesRoundHalfUpToMilliseconds) {
  struct Case {
    int64_t micros;
    int64_t slotValue;  // expected recorded millisecond value, or -1 for dropped
  };
  // Rounding adds half a millisecond and cuts: 1499 + 500 gives 1 and 1500 + 500 gives 2. 65535499
  // still yields 65535, while one microsecond more yields 65536, which is dropped. INT64_MAX
  // covers the value where adding 500 would overflow, and -2000 a negative time.
  const Case cases[] = {{1499, 1}, {1500, 2}, {499, 0}, {65535499, 65535}, {65535500, -1}, {-2000, -1},
                        {INT64_MAX, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    apps = ApplicationMap{};
    app().Config.TransactionDownstreamEnabled = true;
    Measurement m = request("shop", "checkout", 10);
    m.Downstream["sql"] = c.micros;
    recordMeasurement(m, apps);
    // The service and the transaction keep separate aggregates for the category, and both must
    // treat the value alike.
    for (const auto* d : {service("shop")->Downstream.get("sql"), operation("shop", "checkout")->Downstream.get("sql")}) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Count, 1);
      EXPECT_EQ(d->Dropped, c.slotValue < 0 ? 1 : 0);
      // A dropped time is counted and stored as 60000, so the histogram total keeps matching
      // Count.
      int64_t stored = c.slotValue < 0 ? 60000 : c.slotValue;
      // The histogram keeps slots rather than exact values, so the expected value is turned into
      // its slot first.
      EXPECT_EQ(d->Histogram.countAt(d->Histogram.countsIndex(static_cast<uint64_t>(stored))), 1);
    }
  }
}

TEST_F(RecordingTest, TransactionDownstreamsFollowTheirSwitch) {
  app().Config.TransactionDownstreamEnabled = false;
  Measurement m = request("shop", "checkout", 10);
  m.Downstream["sql"] = 3000;
  m.Downstream["http"] = 1000;
  recordMeasurement(m, apps);
  // The switch governs the transaction's downstreams; the service collects them either way.
  EXPECT_EQ(service("shop")->Downstream.size(), 2u);
  EXPECT_TRUE(operation("shop", "checkout")->Downstream.empty());
}

// Categories of a request that the aggregate has, lacks or has more of, in
// every order: names that share their first eight bytes, one a prefix of
// another, before, between and after the known ones. Each category counts
// its own requests, and the aggregate stays sorted without repeats.
TEST(RecordDownstreams, EveryCategoryCountsIntoItsOwnAggregate) {
  // The order matters, since each request meets the aggregate the earlier ones built. "a", "http"
  // and "z" go before, between and after "cache" and "sql"; "http.clients" must land between
  // "http.client" and "http.server"; the empty name goes to the very front. The empty request must
  // change nothing.
  const std::vector<std::vector<std::string>> requests = {
      {"sql"},
      {"cache", "sql"},
      {"a", "http", "z"},
      {"cache"},
      {},
      {"http.client", "http.server", "zz"},
      {"a", "cache", "http", "http.client", "sql", "z"},
      {"http.clients", "http.server"},
      {"", "b"},
      {"http.client"},
  };
  DownstreamAggregates aggregates;
  std::map<std::string, int64_t> expected;
  for (const auto& names : requests) {
    DownstreamMap times;
    for (const auto& name : names) {
      times[name] = 2000;
      expected[name]++;
    }
    recordDownstreams(aggregates, times);
  }
  std::map<std::string, int64_t> counted;
  // A repeated name would overwrite its entry in counted and could go unnoticed there, so the
  // names are also kept as a plain list, whose order and length are checked below.
  std::vector<std::string> order;
  for (const auto& [name, d] : aggregates) {
    counted[name] = d.Count;
    order.push_back(name);
    EXPECT_EQ(d.Histogram.totalCount(), d.Count) << name;
  }
  EXPECT_EQ(counted, expected);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), expected.size()) << "no repeated names";
}

TEST_F(RecordingTest, StatusCodesAndErrorTypes) {
  Measurement ok = request("shop", "checkout", 10);
  ok.StatusCode = 200;
  Measurement failed = request("shop", "checkout", 10);
  failed.StatusCode = 500;
  failed.Error = true;
  failed.ErrorType = "RuntimeException";
  Measurement untyped = request("shop", "checkout", 10);
  untyped.Error = true;
  // The successful request is recorded twice, which gives status 200 a count of 2. The untyped one
  // has no status set and adds no entry to StatusCodes.
  for (Measurement* m : {&ok, &failed, &untyped, &ok}) recordMeasurement(*m, apps);

  const AggregatedService& s = *service("shop");
  EXPECT_EQ(s.StatusCodes, (std::unordered_map<int64_t, int64_t>{{200, 2}, {500, 1}}));
  EXPECT_EQ(s.ErrorCount, 2);
  // An error without a type raises ErrorCount but gets no entry in ErrorMap, so two errors leave
  // one type.
  EXPECT_EQ(s.ErrorMap.size(), 1u);
  EXPECT_THAT(s.ErrorMap.get("RuntimeException"), Pointee(1));
  EXPECT_EQ(operation("shop", "checkout")->ErrorCount, 2);
}

TEST_F(RecordingTest, TagTransactionsAndCacheHits) {
  struct Case {
    bool tagMonitoring;
    int64_t flags;
    std::vector<std::string> tags;
    std::vector<std::string> tagTransactions;
    int64_t hits, misses;
  };
  // With tag monitoring on, a tag gets its own transaction named after the original, "##" and the
  // tag, but "crawler" gets none. The tags "cached" and "uncached" count as page cache hit and
  // miss whether or not monitoring is on.
  const Case cases[] = {
      {true, 0, {"cached", "crawler"}, {"checkout##cached"}, 1, 0},
      {false, 0, {"cached", "crawler"}, {}, 1, 0},
      {true, 0, {"uncached", "mobile"}, {"checkout##mobile", "checkout##uncached"}, 0, 1},
      {false, 0, {"uncached", "uncached"}, {}, 0, 2},  // a repeated tag counts twice
      {true, 32, {"cached"}, {"checkout##cached"}, 1, 0},  // recorded in full despite limited visibility
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags) + (c.tagMonitoring ? " monitored" : " unmonitored"));
    apps = ApplicationMap{};
    app().Config.TransactionTagsMonitoring = c.tagMonitoring;
    setOperations({{"checkout", OperationConfig{{}, c.flags, 0}}});
    Measurement m = request("shop", "checkout", 10);
    m.TransactionTags = c.tags;
    recordMeasurement(m, apps);

    EXPECT_EQ(service("shop")->PageCacheHits, c.hits);
    EXPECT_EQ(service("shop")->PageCacheMisses, c.misses);
    EXPECT_EQ(operation("shop", "checkout")->PageCacheHits, c.hits);
    EXPECT_EQ(operation("shop", "checkout")->PageCacheMisses, c.misses);
    std::vector<std::string> names;
    for (const auto& [name, op] : service("shop")->Operations) {
      if (name == "checkout") continue;
      names.push_back(name);
      EXPECT_EQ(op.Count, 1) << name;
      EXPECT_EQ(op.ResponseHistogram.totalCount(), 1) << name;
      // A tag transaction takes over the hits and misses of the whole request, so
      // "checkout##mobile" also shows the miss that came from "uncached".
      EXPECT_EQ(op.PageCacheHits, c.hits) << name;
      EXPECT_EQ(op.PageCacheMisses, c.misses) << name;
    }
    // Sorted so that the comparison does not depend on the iteration order of Operations.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.tagTransactions);
  }
}

TEST_F(RecordingTest, TagTransactionsCollectDownstreamsWithTransactionDetails) {
  app().Config.TransactionTagsMonitoring = true;
  app().Config.TransactionDetailsEnabled = true;
  // With this switch off the plain transaction collects no downstreams; the tag transaction still
  // does, because transaction details are on.
  app().Config.TransactionDownstreamEnabled = false;
  Measurement m = request("shop", "checkout", 10);
  m.TransactionTags = {"mobile"};
  m.Downstream["sql"] = 1000;
  recordMeasurement(m, apps);
  EXPECT_TRUE(operation("shop", "checkout")->Downstream.empty());
  EXPECT_EQ(operation("shop", "checkout##mobile")->Downstream.size(), 1u);
}

TEST_F(RecordingTest, DailyHistogramPerServiceSurvivesIntervals) {
  Measurement m = request("shop", "checkout", 42);
  recordMeasurement(m, apps);
  // Starts a new interval by hand. The aggregates of the first request go away with the old
  // object, so the service count restarts at 1 while the daily histogram reaches 2.
  app().Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  recordMeasurement(m, apps);
  EXPECT_THAT(app().DailyPerformance.get("shop"), Pointee(Property(&HdrHistogram::totalCount, 2)));
  EXPECT_EQ(service("shop")->Count, 1);
}

TEST_F(RecordingTest, GetAggregatedServiceRegistersMetadataOncePerProcess) {
  Application& a = app();
  auto first = getAggregatedService(a, "shop");
  ASSERT_TRUE(first);
  // Copied, because replacing Current below destroys the aggregate that first points to.
  const std::string firstId = (*first)->Id;
  EXPECT_EQ(getAggregatedService(a, "shop").value(), *first);
  a.Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  auto next = getAggregatedService(a, "shop");
  ASSERT_TRUE(next);
  EXPECT_NE((*next)->Id, firstId);
  EXPECT_EQ((*next)->Id.size(), 36u);  // a fresh aggregate with its own UUID

  int starts = 0;
  for (const auto& l : logs) {
    if (l.find("Starting to record data for service 'shop' for application with key '***abcdef'") !=
        std::string::npos) {
      starts++;
    }
  }
  // The service was requested in two intervals but announced once: SeenServices remembers it
  // beyond the life of Current.
  EXPECT_EQ(starts, 1);
  ASSERT_EQ(a.SeenServices.count("shop"), 1u);
  EXPECT_EQ(a.SeenServices.at("shop").Name, "shop");

  // An external service gets an aggregate like the others, just no metadata entry.
  ASSERT_TRUE(getAggregatedService(a, "x[external]"));
  EXPECT_EQ(a.SeenServices.count("x[external]"), 0u);

  auto bad = getAggregatedService(a, "my shop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "Illegal service name my shop contains \" or space.");
  // The name is checked before anything is created, so a refused one leaves no empty aggregate
  // behind.
  EXPECT_EQ(a.Current->Services.count("my shop"), 0u);
}

TEST_F(RecordingTest, GetAggregatedOperationCreatesWithoutRequests) {
  // The first dereference opens the result, the second follows the pointer it holds.
  AggregatedService& s = **getAggregatedService(app(), "shop");
  AggregatedOperation& op = getAggregatedOperation(app(), s, "checkout");
  EXPECT_EQ(op.Count, 0);
  EXPECT_EQ(op.Id.size(), 36u);
  // Equal addresses show that the second call finds the existing aggregate instead of replacing
  // it.
  EXPECT_EQ(&getAggregatedOperation(app(), s, "checkout"), &op);
}

// Lives outside the fixture because the sink is a plain function and cannot capture a test object.
std::vector<std::string> sinkCalls;
void captureSink(const Measurement& m, const Application&) { sinkCalls.push_back(m.Service + "/" + m.Operation); }

TEST_F(RecordingTest, RecordedMeasurementsReachTheMetricsSink) {
  setServiceMetricsSink(&captureSink);
  setOperations({{"ignored", OperationConfig{{}, 1, 0}}});
  Measurement kept = request("", "checkout", 10);
  Measurement ignored = request("shop", "ignored", 10);
  recordMeasurement(kept, apps);
  recordMeasurement(ignored, apps);
  // The sink is shared by the whole process and has to be removed, or later tests would record
  // into it.
  setServiceMetricsSink(nullptr);
  // The sink sees the request after the empty service name became "__default", and does not see
  // the ignored transaction.
  EXPECT_EQ(sinkCalls, std::vector<std::string>{"__default/checkout"});
}

}  // namespace
}  // namespace gl
