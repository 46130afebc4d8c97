// Recording and export of a busy application: 20 services with 500
// transactions each, every request with three downstream times and, for
// some, a transaction tag; tag monitoring and transaction downstreams on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggregate/aggregated.h"
#include "app/application.h"
#include "app/payload.h"
#include "app/recording.h"
#include "base/log.h"
#include "trace/measurement.h"
#include "util/json_writer.h"
#include "measurements.h"

namespace gl {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// allFeatures: transaction downstreams and tag transactions on (both are
// off in the built-in configuration).
void configure(Application& app, bool allFeatures) {
  app.Config.RealtimeEnabled = true;
  app.Config.TransactionDetailsEnabled = true;
  app.Config.TransactionDownstreamEnabled = allFeatures;
  app.Config.TransactionTagsMonitoring = allFeatures;
}

// A registry with one application whose interval has seen every service
// and transaction.
struct Fixture {
  ApplicationMap apps;
  std::vector<Measurement> requests;

  // configuredOps: the backend's answer lists every transaction of the
  // traffic in "ops", as it does for the transactions it tracks.
  Fixture(int transactions, bool allFeatures, bool skewed = false, bool configuredOps = false)
      : requests(bench::makeRequests(1 << 16, kKey, transactions, skewed)) {
    daemonLog().setTap([](std::string_view) {});
    Application& app = getApplication(kKey, apps);
    configure(app, allFeatures);
    if (configuredOps) {
      auto ops = std::make_shared<OperationMap>();
      for (const auto& m : requests) (*ops)[m.Operation] = OperationConfig{};
      app.Config.Operations = std::move(ops);
      app.Config.indexOperations();  // as applying a backend answer does
    }
    for (int round = 0; round < 4; round++) {
      for (auto& m : requests) recordMeasurement(m, apps);
    }
  }
};

void BM_RecordMeasurement(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
  size_t i = 0;
  for (auto _ : state) {
    recordMeasurement(f.requests[i], f.apps);
    i = (i + 1) & (f.requests.size() - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// tx: transactions per service; all: downstreams per transaction and tag
// transactions on; zipf: skewed instead of uniform traffic.
BENCHMARK(BM_RecordMeasurement)->ArgNames({"tx", "all", "zipf"})->ArgsProduct({{500, 20}, {0, 1}, {0, 1}});

// Built-in features, skewed traffic, with and without every transaction
// listed in the configuration's "ops".
void BM_RecordMeasurementConfiguredOps(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false, true, state.range(1) != 0);
  size_t i = 0;
  for (auto _ : state) {
    recordMeasurement(f.requests[i], f.apps);
    i = (i + 1) & (f.requests.size() - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordMeasurementConfiguredOps)->ArgNames({"tx", "ops"})->ArgsProduct({{500}, {0, 1}});

// The same traffic, but each request is written into one reused Measurement
// right before it is recorded, as the decoder hands it over: the input is
// in cache, and only the aggregates' memory is cold. Filling the fields is
// part of the measured time.
void BM_RecordFreshMeasurement(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
  // The distinct names of the traffic, and each request as indexes into them.
  std::vector<std::string> services, operations;
  std::vector<std::vector<std::string>> tagSets{{}, {"cached"}, {"uncached", "logged_in"}};
  struct Compact {
    uint32_t service, operation, tags;
    int64_t wall, memory, status, sql, cache, http;
  };
  auto indexOf = [](std::vector<std::string>& pool, const std::string& s) {
    auto it = std::find(pool.begin(), pool.end(), s);
    if (it != pool.end()) return static_cast<uint32_t>(it - pool.begin());
    pool.push_back(s);
    return static_cast<uint32_t>(pool.size() - 1);
  };
  std::vector<Compact> compact;
  for (const auto& r : f.requests) {
    uint32_t tags = r.TransactionTags.empty() ? 0 : r.TransactionTags.size() == 1 ? 1 : 2;
    compact.push_back(Compact{indexOf(services, r.Service), indexOf(operations, r.Operation), tags, r.WallTime,
                              r.Memory, r.StatusCode, *r.Downstream.get("sql"), *r.Downstream.get("cache"),
                              *r.Downstream.get("http")});
  }
  Measurement m = f.requests[0];
  size_t i = 0;
  for (auto _ : state) {
    const Compact& c = compact[i];
    m.Service.assign(services[c.service]);
    m.Operation.assign(operations[c.operation]);
    m.WallTime = c.wall;
    m.Memory = c.memory;
    m.StatusCode = c.status;
    m.Error = c.status == 500;
    m.ResponseTimeTargetExceeded = false;
    m.Downstream["sql"] = c.sql;
    m.Downstream["cache"] = c.cache;
    m.Downstream["http"] = c.http;
    m.TransactionTags = tagSets[c.tags];
    recordMeasurement(m, f.apps);
    i = (i + 1) & (compact.size() - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordFreshMeasurement)->ArgNames({"tx", "all", "zipf"})->ArgsProduct({{500, 20}, {0, 1}, {0, 1}});

void BM_PrepareAndEncode(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  Application& app = getApplication(kKey, f.apps);
  size_t bytes = 0;
  for (auto _ : state) {
    prepare(*app.Current, app);
    std::string out;
    json::Writer w(out);
    writeJson(w, *app.Current);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_PrepareAndEncode)->ArgNames({"tx", "all"})->ArgsProduct({{500}, {0, 1}})->Unit(benchmark::kMillisecond);

// The map choice for transactions: one lookup by std::string_view among
// 2000 transaction names of one service, in random order, with the
// transaction aggregate as the value (its size decides how many cache lines
// a lookup touches).
struct StdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct SortedMap {
  std::map<std::string, AggregatedOperation, std::less<>> m;
  void add(const std::string& k) { m.emplace(k, AggregatedOperation{}); }
  AggregatedOperation* get(std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
};
struct HashMap {
  std::unordered_map<std::string, AggregatedOperation, StdHash, std::equal_to<>> m;
  void add(const std::string& k) { m.emplace(k, AggregatedOperation{}); }
  AggregatedOperation* get(std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
};
struct OwnMap {
  NameMap<AggregatedOperation> m;
  void add(const std::string& k) { m.try_emplace(k); }
  AggregatedOperation* get(std::string_view k) { return m.get(k); }
};

template <class Map>
void BM_TransactionLookup(benchmark::State& state) {
  Map map;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; i++) names.push_back("App\\Controller\\CatalogController::action" + std::to_string(i));
  for (const auto& n : names) map.add(n);
  std::vector<std::string_view> order;
  uint64_t seed = 12345;
  for (int i = 0; i < 1 << 14; i++) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    order.push_back(names[(seed >> 33) % names.size()]);
  }
  size_t i = 0;
  for (auto _ : state) {
    map.get(order[i])->Count++;
    i = (i + 1) & (order.size() - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TransactionLookup<SortedMap>);
BENCHMARK(BM_TransactionLookup<HashMap>);
BENCHMARK(BM_TransactionLookup<OwnMap>);

}  // namespace
}  // namespace gl
