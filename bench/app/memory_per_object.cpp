// What an application, a service and a transaction cost in memory: builds
// the registry the way the monitor loop does (one measurement at a time),
// and prints for each step the growth of the process (RSS), of the heap in
// use (the allocator's own count) and of the number of live allocations,
// divided by the number of objects, plus the sizes of the records involved.
//
//   bench/app/memory_per_object            # both scenarios
//
// Scenarios (as in the measurements):
//   apps: 20,000 distinct API keys, one request each, then the interval
//         rolls over (the registry at rest: what stays per application);
//   transactions: one application, 20,000 transactions in 20 services.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "aggregate/aggregated.h"
#include "app/application.h"
#include "app/payload.h"
#include "app/recording.h"
#include "base/log.h"
#include "trace/measurement.h"
#include "util/mem_stats.h"

namespace {

std::atomic<int64_t> liveAllocations{0};

}  // namespace

// Counts live allocations; the bytes come from the allocator's statistics.
void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) {
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace gl {
namespace {

int64_t rssBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Sample {
  int64_t rss, heap, allocations;
  static Sample now() {
    return {rssBytes(), static_cast<int64_t>(readMemStats().AllocatedBytes), liveAllocations.load()};
  }
};

void report(const char* what, const Sample& before, const Sample& after, int objects) {
  std::printf("%-44s RSS %+8.1f MiB  heap %+8.1f MiB  | per object: heap %7.0f B, %5.1f allocations\n", what,
              (after.rss - before.rss) / 1048576.0, (after.heap - before.heap) / 1048576.0,
              static_cast<double>(after.heap - before.heap) / objects,
              static_cast<double>(after.allocations - before.allocations) / objects);
}

Measurement request(std::string key, std::string service, std::string transaction) {
  Measurement m;
  m.ApiKey = std::move(key);
  m.Service = std::move(service);
  m.Operation = std::move(transaction);
  m.WallTime = 42;
  m.Memory = 2048;
  m.StatusCode = 200;
  return m;
}

PayloadContext context() {
  PayloadContext ctx;
  ctx.Server = "memory-host";
  ctx.PlatformOs = "linux";
  return ctx;
}

void applications(int n) {
  ApplicationMap apps;
  const Sample start = Sample::now();
  for (int i = 0; i < n; ++i) {
    Measurement m = request("glmA" + std::string(15, 'k') + std::to_string(1000000 + i) + "0a1b2c", "", "/index");
    recordMeasurement(m, apps);
  }
  const Sample recorded = Sample::now();
  report("apps: registered, one request each", start, recorded, n);
  auto payload = createMeasurementsPayload(apps, context());
  const Sample withPayload = Sample::now();
  report("apps: + the interval's payload", recorded, withPayload, n);
  payload.reset();
  const Sample atRest = Sample::now();
  report("apps: at rest after the roll-over", start, atRest, n);
}

void transactions(int n, int services) {
  ApplicationMap apps;
  const std::string key = "glmA" + std::string(15, 'k') + "99999990a1b2c";
  Measurement first = request(key, "service-0", "warm-up");
  recordMeasurement(first, apps);
  const Sample start = Sample::now();
  for (int i = 0; i < n; ++i) {
    Measurement m = request(key, "service-" + std::to_string(i % services),
                            "App\\Controller\\CatalogController::action" + std::to_string(i));
    recordMeasurement(m, apps);
  }
  const Sample recorded = Sample::now();
  report("transactions: one request each", start, recorded, n);
  auto payload = createMeasurementsPayload(apps, context());
  report("transactions: + the interval's payload", recorded, Sample::now(), n);
}

}  // namespace
}  // namespace gl

int main(int argc, char** argv) {
  using namespace gl;
  daemonLog().setTap([](std::string_view) {});  // "Starting to record data for ..." lines
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::printf("sizeof: Application %zu, AggregatedMeasurements %zu, AggregatedService %zu, AggregatedOperation %zu, "
              "ApplicationConfig %zu, HdrHistogram %zu, TransactionHistogram %zu, ServiceMetadata %zu\n",
              sizeof(Application), sizeof(AggregatedMeasurements), sizeof(AggregatedService),
              sizeof(AggregatedOperation), sizeof(ApplicationConfig), sizeof(HdrHistogram),
              sizeof(TransactionHistogram), sizeof(ServiceMetadata));
  const Sample idle = Sample::now();
  std::printf("process before: RSS %.1f MiB, heap %.1f MiB\n", idle.rss / 1048576.0, idle.heap / 1048576.0);
  applications(n);
  transactions(n, 20);
  return 0;
}
