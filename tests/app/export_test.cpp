// Export of an interval: prepare() and the JSON the backend receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "aggregate/aggregated.h"
#include "app/application.h"
#include "app/payload.h"
#include "app/recording.h"
#include "base/log.h"
#include "trace/measurement.h"

namespace gl {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
// A relative path, so the test has to run from the directory that contains tests.
constexpr const char* kGoldenPath = "tests/app/testdata/interval.json";

Measurement request(std::string service, std::string op, int64_t wallTime) {
  Measurement m;
  m.ApiKey = std::string(kKey);
  m.Service = std::move(service);
  m.Operation = std::move(op);
  m.WallTime = wallTime;
  return m;
}

// The writer appends to out through a reference, so out has to outlive it.
std::string toJson(const AggregatedMeasurements& m) {
  std::string out;
  json::Writer w(out);
  writeJson(w, m);
  return out;
}

// A file that cannot be opened gives empty text, so the comparison fails and not the reader.
// Trailing newlines go because the golden file is written with one that the JSON lacks.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Random UUIDs replaced by their position in key order, so the text is
// stable.
void numberIds(AggregatedMeasurements& m) {
  // Names are collected and sorted so that the numbering does not depend on the map's own order.
  // One counter runs through everything: a first service with two transactions gets service-1,
  // operation-2 and operation-3, and the next one is service-4.
  std::vector<std::string> names;
  for (const auto& [name, s] : m.Services) names.push_back(name);
  std::sort(names.begin(), names.end());
  int n = 0;
  for (const auto& name : names) {
    AggregatedService& s = *m.Services.get(name);  // a name listed from the map
    s.Id = "service-" + std::to_string(++n);
    std::vector<std::string> ops;
    for (const auto& [op, o] : s.Operations) ops.push_back(op);
    std::sort(ops.begin(), ops.end());
    for (const auto& op : ops) s.Operations.get(op)->Id = "operation-" + std::to_string(++n);
  }
  for (auto& [fp, e] : m.Errors) e.Id = "error-" + std::to_string(++n);
}

class ExportTest : public testing::Test {
 protected:
  // Takes the log lines of the test and drops them; TearDown removes the tap so that it does not
  // stay in place for later tests.
  void SetUp() override { daemonLog().setTap([](std::string_view) {}); }
  void TearDown() override { daemonLog().setTap(nullptr); }

  Application& app() { return getApplication(kKey, apps); }
  ApplicationMap apps;
};

// One interval with the features that change the JSON: status codes, error
// types, page cache hits, downstreams, tag transactions, an ignored
// transaction, an error-only transaction, an external service without
// transaction details, the empty default service, observations, versions and
// one error aggregate.
TEST_F(ExportTest, IntervalJsonMatchesGoldenText) {
  Application& a = app();
  a.Config.RealtimeEnabled = true;
  a.Config.TransactionDetailsEnabled = true;
  a.Config.TransactionDownstreamEnabled = true;
  a.Config.TransactionTagsMonitoring = true;
  a.Config.ExternalHttpRequestMonitoring = true;
  a.Config.ExternalHttpRequestDetails = false;
  a.Config.Operations = std::make_shared<const OperationMap>(OperationMap{{"health", OperationConfig{{}, 1, 0}}});

  Measurement first = request("shop", "checkout", 10);
  first.StatusCode = 200;
  first.Memory = 1000;
  first.Downstream["sql"] = 1499;
  first.TransactionTags = {"cached"};
  Measurement second = request("shop", "checkout", 20);
  second.StatusCode = 404;
  second.Memory = 2000;
  second.Downstream["sql"] = 1500;
  second.Downstream["http"] = 2500;
  Measurement third = request("shop", "checkout", 31);
  third.StatusCode = 500;
  third.Memory = 3001;
  third.Error = true;
  third.ErrorType = "RuntimeException";
  Measurement health = request("shop", "health", 1);
  Measurement external = request("__default[external]", "api.example.com", 120);
  for (Measurement* m : {&first, &second, &third, &health, &external}) recordMeasurement(*m, apps);

  ASSERT_TRUE(a.Current->Services.contains("shop"));
  AggregatedService& shop = *a.Current->Services.get("shop");
  getAggregatedOperation(a, shop, "cron");  // as error collection does: no requests
  shop.ObservationChanges.push_back(ObservationChange{2, "web-1", "xdebug_active", ""});
  auto circuit = [](std::string type, ObservationState state) {
    return std::make_shared<ObservationCircuit>(ObservationCircuit{type, type, state, 0});
  };
  // One circuit at state 0 and one at 2, so the golden text shows how each state is treated among
  // the error observations.
  a.SeenServices.at("shop").ObservationCircuits = {{"opcache_disabled", circuit("opcache_disabled", 0)},
                                                   {"xdebug_active", circuit("xdebug_active", 2)}};
  a.Versions = {{"php", "8.2.12"}, {"xhpv", ""}};

  errors::AggregatedError err;
  // Angle brackets and quotes make the golden text show how strings are escaped.
  err.Error.Message = "Division by zero <in> \"calc\"";
  err.Error.Type = "DivisionByZeroError";
  err.Error.Level = "error";
  err.Error.Fingerprint = "f1";
  err.Operations = {{"checkout", 2}};
  err.Occurances = 2;
  err.Service = "shop";
  // Placed straight into the interval under its own fingerprint, without passing the discard rules
  // and filters of error recording.
  a.Current->Errors.emplace("f1", err);

  // The order matters: prepare works out the values to export, then the random ids are replaced,
  // and the text is written last.
  prepare(*a.Current, a);
  numberIds(*a.Current);
  std::string actual = toJson(*a.Current);
  // With the variable set, the file is rewritten from the actual text and the comparison then
  // passes. The temporary stream closes at the end of the statement, so the read below sees the
  // full text.
  if (std::getenv("GL_UPDATE_GOLDEN")) std::ofstream(kGoldenPath, std::ios::binary) << actual << '\n';
  std::string expected = readFile(kGoldenPath);
  EXPECT_EQ(actual, expected) << "golden: " << kGoldenPath;
}

TEST(PrepareOperationTest, AveragesAndPercentile) {
  struct Case {
    std::vector<int64_t> wallTimes;
    std::vector<int64_t> memory;
    int64_t avg, max, impact, wt95, memAvg;
  };
  // The impact is the sum of the wall times, and averages are cut to whole numbers: 10 + 20 + 31
  // is 61, a third of it gives 20, and 1001 / 2 gives 500. The 70000 sample counts for average,
  // maximum and impact but not in the histogram, so its percentile stops at 61439, the top of the
  // slot that holds the limit 60000.
  const Case cases[] = {
      {{10, 20, 31}, {1000, 2000, 3001}, 20, 31, 61, 31, 2000},
      {{1000}, {7}, 1000, 1000, 1000, 1000, 7},  // slot 992..1023 capped at the maximum
      {{1000, 1}, {0, 0}, 500, 1000, 1001, 1000, 0},
      {{70000}, {0}, 70000, 70000, 70000, 61439, 0},  // dropped: the slot of 60000 is below the maximum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wallTimes));
    AggregatedOperation o = AggregatedOperation::create();
    for (size_t i = 0; i < c.wallTimes.size(); i++) {
      Measurement m;
      m.WallTime = c.wallTimes[i];
      m.Memory = c.memory[i];
      o.recordMeasurement(m, false);
    }
    prepareAggregatedOperation(o, false, AggregatedService{});
    EXPECT_EQ(o.Average, c.avg);
    EXPECT_EQ(o.Max, c.max);
    EXPECT_EQ(o.Impact, c.impact);
    EXPECT_EQ(o.Percentile95, c.wt95);
    EXPECT_EQ(o.MemoryAvg, c.memAvg);
    EXPECT_FALSE(o.ResponseSnapshot.has_value());
  }
}

TEST(AggregateJsonTest, EmptyIntervalAndMapOrder) {
  AggregatedMeasurements m = AggregatedMeasurements::create();
  ASSERT_TRUE(m.Services.contains("__default"));
  AggregatedService& s = *m.Services.get("__default");
  // The length of a UUID as text. The id is random, so it is replaced before the JSON is compared.
  EXPECT_EQ(s.Id.size(), 36u);
  s.Id = "id";
  // prepare is not run here, so the snapshot is exported by hand. An empty histogram gives just
  // its three settings.
  s.ResponseSnapshot = hdrExport(s.ResponseHistogram);
  // Integer keys are ordered as text, as the backend's encoder orders them.
  s.StatusCodes = {{404, 1}, {1000, 1}, {200, 3}};
  s.ErrorMap = {{"b", 1}, {"a", 2}};
  // Empty maps are written as empty objects, but unset observations and the missing primary group
  // as null.
  EXPECT_EQ(toJson(m),
            R"({"services":{"__default":{"id":"id","operations":{},"histogram":{"ltv":1,"htv":60000,"sf":2},)"
            R"("requests":0,"errors":0,"rtx":0,"errorTypes":{"a":2,"b":1},)"
            R"("statusCodes":{"1000":1,"200":3,"404":1},"downstream":{},"observations":null,)"
            R"("process_groups":{},"process_group":null,"error_observations":null,"ignored_transactions":{}}},)"
            R"("errors":{},"vars":{},"Deprecations":{}})");
}

TEST(AggregateJsonTest, SnapshotOmitsEmptyFields) {
  HdrSnapshot s{1, 60000, 2, {}, 0, {}, {}};
  auto write = [](const HdrSnapshot& snap) {
    std::string out;
    json::Writer w(out);
    writeJson(w, snap);
    return out;
  };
  EXPECT_EQ(write(s), R"({"ltv":1,"htv":60000,"sf":2})");
  // A skipped count of 0 was left out like the empty lists, so each field gets a value here to
  // make it appear.
  s.Counts = {1, 2};
  s.Skipped = 3;
  // 10 is written before 9, which is their order as text.
  s.Buckets = {{10, 1}, {9, 2}};
  s.Values = {-2, 1};
  EXPECT_EQ(write(s), R"({"ltv":1,"htv":60000,"sf":2,"c":[1,2],"sk":3,"b":{"10":1,"9":2},"v":[-2,1]})");
}

}  // namespace
}  // namespace gl
