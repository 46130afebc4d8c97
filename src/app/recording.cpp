// recordMeasurement: the backend's rules decide whether and where a request
// counts.
//
//   realtime off / external monitoring off   -> dropped, not counted
//   inactive service / ignored transaction   -> dropped, counted as ignored
//   otherwise: response-time target check, then
//     service aggregate (unless "no aggregate")
//     transaction aggregate (counters only when "limited visibility")
//     service metrics export
//     tag transactions ("<tx>##<tag>") when tag monitoring is on
//     the service's daily histogram
#include "app/recording.h"

#include <time.h>

#include <chrono>

#include "app/application.h"
#include "base/api_key.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "trace/measurement.h"
#include "util/text.h"

namespace gl {

namespace {

constexpr std::string_view kExternalMarker = "[external]";
constexpr std::string_view kCrawlerTag = "crawler";

ServiceMetricsSink serviceMetricsSink = nullptr;

// The current time as of the kernel's last clock tick (a few milliseconds
// behind at most). LastContact only serves to list the keys that were active
// in the last 30 minutes, to the second, and this clock is read from memory
// without the hardware counter: a tenth of the cost of Clock::now(), which
// counts at one clock read per request.
Clock::time_point coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  auto sinceEpoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(sinceEpoch));
}

// The target that applies to the transaction, or 0 for none.
int64_t responseTimeTarget(const Application& app, const OperationConfig& op, std::string_view service) {
  if (op.ignoresResponseTimeTarget()) return 0;
  if (op.ResponseTimeTarget > 0 && app.Config.feature("response_time_target")) return op.ResponseTimeTarget;
  const ServiceConfig* sc = app.Config.serviceConfig(service);
  return sc ? sc->ResponseTimeTarget : 0;
}

void recordTagTransactions(Application& app, AggregatedService& service, const Measurement& m) {
  // One buffer for "<transaction>##<tag>" so a known tag transaction costs no
  // allocation.
  thread_local std::string name;
  for (const auto& tag : m.TransactionTags) {
    if (tag == kCrawlerTag) continue;
    name.assign(m.Operation);
    name += "##";
    name += tag;
    getAggregatedOperation(app, service, name).recordMeasurement(m, app.Config.TransactionDetailsEnabled);
  }
}

// serviceHash: nameHash(m.Service).
void recordDailyPerformance(Application& app, const Measurement& m, uint64_t serviceHash) {
  HdrHistogram* h = app.DailyPerformance.get(m.Service, serviceHash);
  if (!h) {
    h = &app.DailyPerformance.emplace(m.Service, HdrHistogram(kHistogramLowest, kHistogramHighest, 2)).first->second;
  }
  h->record(m.WallTime);  // out-of-range values are simply skipped here
}

// Remembers the service for the life of the process (service metadata for
// process groups and observations), except names containing "[".
void registerSeenService(Application& app, std::string_view service) {
  if (text::contains(service, "[") || app.SeenServices.find(service) != app.SeenServices.end()) return;
  app.SeenServices.emplace(std::string(service), ServiceMetadata::create(std::string(service)));
  logLine("Starting to record data for service '%s' for application with key '%s'", text::cutForLog(service),
          anonymizeApiKey(app.ApiKey));
}

// getAggregatedService with the service's nameHash() given.
Result<AggregatedService*> getAggregatedService(Application& app, std::string_view service, uint64_t serviceHash) {
  if (!app.Current) app.Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  auto& services = app.Current->Services;
  AggregatedService* found = services.get(service, serviceHash);
  // A name in the map was checked when it was added.
  if (!found && service.find_first_of("\" ") != std::string_view::npos) {
    return fail("Illegal service name " + std::string(service) + " contains \" or space.");
  }
  AggregatedService& s = found ? *found : services.emplace(service, AggregatedService::create()).first->second;
  if (!s.SeenServiceRegistered) {
    registerSeenService(app, service);
    s.SeenServiceRegistered = true;
  }
  return &s;
}

}  // namespace

void setServiceMetricsSink(ServiceMetricsSink sink) { serviceMetricsSink = sink; }

Result<AggregatedService*> getAggregatedService(Application& app, std::string_view service) {
  return getAggregatedService(app, service, nameHash(service));
}

AggregatedOperation& getAggregatedOperation(Application&, AggregatedService& service, std::string_view op) {
  if (AggregatedOperation* found = service.Operations.get(op)) return *found;
  return service.Operations.emplace(op, AggregatedOperation::create()).first->second;
}

void recordMeasurement(Measurement& m, ApplicationMap& apps) { recordMeasurement(m, getApplication(m.ApiKey, apps)); }

void recordMeasurement(Measurement& m, Application& app) {
  app.LastContact = coarseNow();

  const bool external = text::contains(m.Service, kExternalMarker);
  add(external ? debugInfo.HttpMeasurements : debugInfo.Measurements);

  static const OperationConfig kNoOperationConfig;
  const OperationConfig* found = app.Config.operation(m.Operation);
  const OperationConfig& opConfig = found ? *found : kNoOperationConfig;

  if (!app.Config.RealtimeEnabled) return;
  if (external && !app.Config.ExternalHttpRequestMonitoring) return;

  if (m.Service.empty() || m.Service == "all") m.Service = kDefaultService;

  if (app.Config.isServiceInactive(m.Service)) {
    add(debugInfo.IgnoredMeasurements);
    logMsg(3, "Discard measurement for inactive service %s", text::cutForLog(m.Service));
    return;
  }

  // The service's name is looked up twice (interval, daily histogram) and
  // hashed once: some 40 instructions per measurement less (callgrind,
  // monitor_bench).
  const uint64_t serviceHash = nameHash(m.Service);
  auto service = getAggregatedService(app, m.Service, serviceHash);
  if (!service) return;  // illegal name: dropped without a log line
  AggregatedService& s = **service;

  if (opConfig.isIgnored()) {
    add(debugInfo.IgnoredMeasurements);
    logMsg(3, "Discard measurement for inactive transaction %s", text::cutForLog(m.Operation));
    s.recordIgnoredTransactionActivity(m.Operation);
    return;
  }

  AggregatedOperation& op = getAggregatedOperation(app, s, m.Operation);

  int64_t target = responseTimeTarget(app, opConfig, m.Service);
  if (target > 0 && m.WallTime > target) {
    // A request slower than its target counts as an error everywhere.
    m.ResponseTimeTargetExceeded = true;
    m.Error = true;
  }

  // The transaction before the service: with many transactions its record
  // is the one out of cache, and recording into it right after the lookup
  // starts those loads early; the service's recording (independent of it)
  // then runs while they complete.
  if (opConfig.isLimitedVisibility()) {
    op.recordLimitedMeasurement(m);
  } else {
    op.recordMeasurement(m, app.Config.TransactionDownstreamEnabled);
  }
  if (!opConfig.isNoAggregate()) s.recordMeasurement(m);

  if (serviceMetricsSink) serviceMetricsSink(m, app);

  if (app.Config.TransactionTagsMonitoring) recordTagTransactions(app, s, m);

  recordDailyPerformance(app, m, serviceHash);
}

}  // namespace gl
