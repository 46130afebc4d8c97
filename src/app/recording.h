// Measurement recording: the monitor loop hands every request's Measurement
// to recordMeasurement(), which applies the application's per-service and
// per-transaction rules and adds it to the open interval (service,
// transaction, tag transactions, downstreams) and to the service's daily
// wall-time histogram.
//
// Runs on the monitor loop only; nothing here locks. Per measurement it does
// map lookups and histogram increments; it allocates only when a service,
// transaction, tag transaction or downstream name appears for the first time.
#pragma once

#include <string_view>

#include "aggregate/aggregated.h"
#include "util/error.h"

namespace gl {

struct Application;
struct ApplicationMap;

// Records one measurement into its application (registered when new). May
// change the measurement: an empty or "all" service becomes "__default", and
// a request slower than its response-time target gets both
// ResponseTimeTargetExceeded and Error set.
void recordMeasurement(Measurement& m, ApplicationMap& apps);
// The same into the measurement's application, found by the caller
// (getApplication of m.ApiKey).
void recordMeasurement(Measurement& m, Application& app);

// The service aggregate of the open interval, created when missing; an
// error for a name with a double quote or a blank. A new name without "["
// also gets its ServiceMetadata in app.SeenServices (once per process).
Result<AggregatedService*> getAggregatedService(Application& app, std::string_view service);

// The transaction aggregate of the service, created when missing.
AggregatedOperation& getAggregatedOperation(Application& app, AggregatedService& service, std::string_view op);

// The service-level metrics export (StatsD) receives every recorded
// measurement through this sink; without one nothing is exported. Set once
// at start-up, before the monitor loop runs.
using ServiceMetricsSink = void (*)(const Measurement& m, const Application& app);
void setServiceMetricsSink(ServiceMetricsSink sink);

}  // namespace gl
