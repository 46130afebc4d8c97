// The registry: applications are created here on first contact and never
// removed; their interval is replaced at every roll-over.
#include "app/application.h"

#include "aggregate/aggregated.h"
#include "base/api_key.h"
#include "base/log.h"

namespace gl {

Application::Application() = default;
Application::~Application() = default;
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;

std::unique_ptr<AggregatedMeasurements> Application::clearMeasurements() {
  auto closed = std::move(Current);
  Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  return closed;
}

std::unique_ptr<AggregatedMeasurements> Application::clearMeasurementsKeepingDeprecations() {
  auto closed = std::move(Current);
  Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  if (closed) {
    // The new interval goes on counting in the carried-on map; the closed
    // one keeps a copy of the aggregates as they are now.
    Current->Deprecations = closed->Deprecations;
  }
  return closed;
}

void Application::chooseStrategy() { Strategy = SamplingStrategy::create(Config); }

Application Application::create(std::string_view apiKey, Clock::time_point now) {
  Application app;
  app.ApiKey = std::string(apiKey);
  app.Config = ApplicationConfig::defaults();
  app.Current = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
  app.LastDailyPerformanceReset = now;
  app.chooseStrategy();
  return app;
}

Application& getApplication(std::string_view apiKey, ApplicationMap& apps) {
  if (auto it = apps.Applications.find(apiKey); it != apps.Applications.end()) return it->second;
  // "appplication" is misspelled in the product's log line, on purpose kept.
  logLine("Starting to record data for new appplication with key '%s'", anonymizeApiKey(apiKey));
  return apps.Applications.emplace(std::string(apiKey), Application::create(apiKey)).first->second;
}

std::shared_ptr<const ApplicationSmallMap> buildApplicationSmallMap(const ApplicationMap& apps) {
  auto snapshot = std::make_shared<ApplicationSmallMap>();
  snapshot->Configs.reserve(apps.Applications.size());
  for (const auto& [key, app] : apps.Applications) snapshot->Configs.emplace(key, ApplicationConfigSmall::create(app.Config));
  return snapshot;
}

}  // namespace gl
