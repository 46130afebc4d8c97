// The monitor thread's rate: measurement-only requests taken from its inbox
// in batches and recorded, as at full load (20 services × 500 transactions
// of one application, Zipf-skewed, three downstream times each). Only the
// monitor's steps are timed; filling the inbox is the intake's work.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "app/submission.h"
#include "daemon/monitor.h"
#include "measurements.h"

namespace gl {
namespace {

constexpr size_t kBatch = 8192;  // below the inbox's 10,000 measurements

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
  const std::vector<Measurement> requests =
      bench::makeRequests(1 << 16, "0123456789abcdef0123456789abcdef", 500, /*skewed=*/true, /*withTags=*/false);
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
// Fixed round counts for instruction counts under callgrind: the difference
// between the two runs' Monitor::step totals, divided by 40 x 8,192, is the
// steady-state cost per measurement without the warm-up's first inserts.
BENCHMARK(BM_MonitorRecordsMeasurements)->Name("BM_MonitorFixedRounds")->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorRecordsMeasurements)->Name("BM_MonitorFixedRounds")->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gl
