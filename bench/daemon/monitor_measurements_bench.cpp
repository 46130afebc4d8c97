// The monitor thread's rate: measurement-only requests taken from its inbox
// in batches and recorded, as at full load (20 services × 500 transactions
// of one application, Zipf-skewed, three downstream times each). Only the
// monitor's steps are timed; filling the inbox is the intake's work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "app/submission.h"
#include "daemon/monitor.h"

namespace gl {
namespace {

constexpr size_t kBatch = 8192;  // below the inbox's 10,000 measurements

std::vector<Measurement> makeRequests(size_t n) {
  // Transaction k has weight 1/(k+1): most requests hit a few of them.
  constexpr int kTransactions = 500;
  std::vector<double> cdf;
  double sum = 0;
  for (int k = 0; k < kTransactions; ++k) cdf.push_back(sum += 1.0 / (k + 1));
  uint64_t seed = 88172645463325252ull;
  auto next = [&seed] {  // xorshift: cheap, fixed sequence
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::vector<Measurement> out(n);
  for (auto& m : out) {
    double u = static_cast<double>(next() % 1000000) / 1000000.0 * sum;
    int tx = static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    m.ApiKey = "0123456789abcdef0123456789abcdef";
    m.Service = "service-" + std::to_string(next() % 20);
    m.Operation = "App\\Controller\\CatalogController::action" + std::to_string(tx);
    m.WallTime = static_cast<int64_t>(next() % 2000);
    m.Memory = static_cast<int64_t>(next() % 65536);
    m.StatusCode = (next() % 50) == 0 ? 500 : 200;
    m.Error = m.StatusCode == 500;
    m.Downstream["sql"] = static_cast<int64_t>(next() % 500000);
    m.Downstream["cache"] = static_cast<int64_t>(next() % 20000);
    m.Downstream["http"] = static_cast<int64_t>(next() % 300000);
  }
  return out;
}

void BM_MonitorRecordsMeasurements(benchmark::State& state) {
  daemonLog().setTap([](std::string_view) {});
  talkedHomeYet = 1;  // no submission at the first item
  MonitorInbox inbox;
  ApplicationMap apps;
  KeyLists keys;
  PhpinfoMap phpinfo;
  MonitorHooks hooks;
  hooks.Submit = [](std::unique_ptr<AggregatedMeasurementsMap>, bool) {};
  hooks.SubmitProfile = [](std::unique_ptr<Profile>) {};
  hooks.Publish = [](std::shared_ptr<const ApplicationSmallMap>) {};
  Monitor monitor(inbox, apps, keys, phpinfo, "linux", systemClock(), hooks);
  const std::vector<Measurement> requests = makeRequests(1 << 16);
  std::vector<MonitorInbox::Item> items;
  size_t next = 0;
  auto fill = [&] {
    items.clear();
    for (size_t i = 0; i < kBatch; ++i, next = (next + 1) % requests.size())
      items.emplace_back(std::in_place_index<kMeasurementIn>, std::make_unique<Measurement>(requests[next]));
    inbox.tryPushAll(items);
  };
  // Every transaction seen once: the steady state of a busy interval.
  for (size_t i = 0; i < requests.size() / kBatch; ++i) {
    fill();
    while (inbox.size() > 0) monitor.step(std::chrono::milliseconds(0));
  }
  for (auto _ : state) {
    state.PauseTiming();
    fill();
    state.ResumeTiming();
    while (inbox.size() > 0) monitor.step(std::chrono::milliseconds(0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  inbox.close();
}
BENCHMARK(BM_MonitorRecordsMeasurements)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gl
