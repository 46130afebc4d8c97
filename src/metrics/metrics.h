// Service-level metrics export: three series per recorded measurement (its
// response time, a request, an error when it failed) to a StatsD or
// DogStatsD server. Measurement recording calls Record of the process's one
// Metrics for every measurement it records; the export is chosen once at
// start ("statsd" wins over "dogstatsd"; neither: nothing is exported).
//
//   StatsD:    gloamery.response.<service>:<ms>|ms  gloamery.requests.<service>:1|c
//              gloamery.errors.<service>:1|c
//   DogStatsD: gloamery.response:<ms>|ms|#gloamery-service:<service>  (and so on)
//
// The service is the measurement's, with its first ":" made "_"; services
// whose name contains "[external]" are not exported. Record only queues the
// values (StatsdClient), so it never blocks the monitor loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "metrics/statsd_client.h"
#include "util/error.h"

namespace gl {

struct Application;
struct Measurement;

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void record(const Measurement& m, const Application& app) = 0;
};

class NullMetrics final : public Metrics {
 public:
  void record(const Measurement&, const Application&) override {}
};

class StatsdMetrics final : public Metrics {
 public:
  explicit StatsdMetrics(std::unique_ptr<StatsdClient> client) : Client(std::move(client)) {}
  void record(const Measurement& m, const Application& app) override;
  std::unique_ptr<StatsdClient> Client;
};

class DogStatsdMetrics final : public Metrics {
 public:
  explicit DogStatsdMetrics(std::unique_ptr<StatsdClient> client) : Client(std::move(client)) {}
  void record(const Measurement& m, const Application& app) override;
  std::unique_ptr<StatsdClient> Client;
};

// The name a service is exported under: its first ":" replaced by "_"
// ("a:b:c" -> "a_b:c").
std::string exportedServiceName(std::string_view service);

// The export for the "statsd" and "dogstatsd" options: StatsD (origin
// detection and the client's telemetry off) when "statsd" is set, else
// DogStatsD with the client's defaults when "dogstatsd" is set, else
// NullMetrics. The error text is the client's (start-up logs it and ends
// with status 1).
Result<std::unique_ptr<Metrics>> createMetrics(const std::string& statsd, const std::string& dogstatsd);

// The process's export (NullMetrics until set).
Metrics& currentMetrics();
// Replaces it; call before the monitor loop starts.
void setCurrentMetrics(std::unique_ptr<Metrics> metrics);

}  // namespace gl
