// The application registry. One Application per API key, created on first
// contact with the built-in configuration and kept until the process ends.
// The monitor loop is the only owner: it creates applications through
// getApplication, records into their open interval (Current) and applies
// configuration answers to them (config_update.h). Nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "aggregate/hdr_histogram.h"
#include "appconfig/app_config.h"
#include "appconfig/small_map.h"
#include "env/service_metadata.h"
#include "sampling/strategy.h"
#include "util/name_map.h"

namespace gl {

struct AggregatedMeasurements;

using Clock = std::chrono::system_clock;

struct Application {
  std::string ApiKey;  // exactly as received; also the registry key
  // The open interval; replaced at every roll-over.
  std::unique_ptr<AggregatedMeasurements> Current;
  // The configuration in force: the defaults, then the last applied answer.
  ApplicationConfig Config;
  std::unique_ptr<SamplingStrategy> Strategy;
  // Runtime versions: "php" and "xhpv".
  TextMap<std::string> Versions;
  // Wall-time histograms per service (1..60000 ms, 2 significant figures),
  // cleared every 24 hours by the configuration update. Looked up for every
  // request, hence the name map.
  NameMap<HdrHistogram> DailyPerformance;
  Clock::time_point LastDailyPerformanceReset;
  // Every service ever recorded, except names containing "[".
  TextMap<ServiceMetadata> SeenServices;
  // Traces with a call graph submitted per tracepoint reference id.
  CallgraphCounts CallgraphsCollectedByRef;
  // Time of the last measurement of this application.
  Clock::time_point LastContact;

  Application();
  ~Application();
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;

  // A new application with the built-in configuration, a fresh interval,
  // LastDailyPerformanceReset = now and the strategy the defaults choose.
  static Application create(std::string_view apiKey, Clock::time_point now = Clock::now());

  // Sets Strategy to a new strategy from the configuration; the previous
  // one and everything it kept are dropped.
  void chooseStrategy();
  // What the strategy sees of this application.
  SamplingContext samplingContext(Clock::time_point now = Clock::now()) {
    return {Config, DailyPerformance, CallgraphsCollectedByRef, now};
  }

  // Starts a new interval (a fresh AggregatedMeasurements without
  // deprecations) and gives the closed one.
  std::unique_ptr<AggregatedMeasurements> clearMeasurements();
  // Starts a new interval that carries on the deprecations collected so
  // far, and gives the closed one, which holds its own copy of them: later
  // counting in the new interval never changes the closed one.
  std::unique_ptr<AggregatedMeasurements> clearMeasurementsKeepingDeprecations();
};

struct ApplicationMap {
  // Revision of the last applied configuration answer ("lastRev").
  int64_t LastRevision = 0;
  TextHashMap<Application> Applications;
};

// The application of the key; created and registered first (with the log
// line "Starting to record data for new appplication with key '%s'") when
// there is none. The reference stays valid: applications are never removed.
Application& getApplication(std::string_view apiKey, ApplicationMap& apps);

// A new snapshot of every application in the registry, for the socket
// workers.
std::shared_ptr<const ApplicationSmallMap> buildApplicationSmallMap(const ApplicationMap& apps);

}  // namespace gl
