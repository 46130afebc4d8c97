// The StatsD and DogStatsD exports: the series each writes for a
// measurement, and the choice of export from the command line.
#include "metrics/metrics.h"

#include "trace/measurement.h"

namespace gl {
namespace {

// Searched for anywhere in the exported name, not just at its start or end. A match makes both
// record() methods return before anything is queued.
constexpr std::string_view kExternalMarker = "[external]";

// A function-local static is built on first use, so currentMetrics() has a NullMetrics to
// dereference even when nothing has been set.
std::unique_ptr<Metrics>& current() {
  static std::unique_ptr<Metrics> metrics = std::make_unique<NullMetrics>();
  return metrics;
}

}  // namespace

std::string exportedServiceName(std::string_view service) {
  std::string name(service);
  if (size_t colon = name.find(':'); colon != std::string::npos) name[colon] = '_';
  return name;
}

// The service becomes part of the series name and the tags stay empty. A failed measurement for
// "shop:web" queues gloamery.response.shop_web, gloamery.requests.shop_web and
// gloamery.errors.shop_web, so errors are counted within requests, not instead of them.
void StatsdMetrics::record(const Measurement& m, const Application&) {
  const std::string name = exportedServiceName(m.Service);
  if (name.find(kExternalMarker) != std::string::npos) return;
  Client->timing("gloamery.response." + name, "", m.WallTime);
  Client->count("gloamery.requests." + name, "", 1);
  if (m.Error) Client->count("gloamery.errors." + name, "", 1);
}

// All services share the same series names here, and the tag alone tells them apart.
void DogStatsdMetrics::record(const Measurement& m, const Application&) {
  const std::string name = exportedServiceName(m.Service);
  if (name.find(kExternalMarker) != std::string::npos) return;
  std::string tag = "gloamery-service:" + name;
  // A "," would start a second tag.
  for (size_t i = tag.find(','); i != std::string::npos; i = tag.find(',', i)) tag[i] = '_';
  Client->timing("gloamery.response", tag, m.WallTime);
  Client->count("gloamery.requests", tag, 1);
  if (m.Error) Client->count("gloamery.errors", tag, 1);
}

// A client that cannot be created ends the choice with its error. There is no fall back to the
// other option or to NullMetrics.
Result<std::unique_ptr<Metrics>> createMetrics(const std::string& statsd, const std::string& dogstatsd) {
  if (!statsd.empty()) {
    StatsdClientOptions options;
    options.Telemetry = false;
    options.OriginDetection = false;
    auto client = StatsdClient::create(statsd, options);
    if (!client) return Unexpected(client.error());
    return std::unique_ptr<Metrics>(new StatsdMetrics(std::move(*client)));
  }
  if (!dogstatsd.empty()) {
    auto client = StatsdClient::create(dogstatsd);
    if (!client) return Unexpected(client.error());
    return std::unique_ptr<Metrics>(new DogStatsdMetrics(std::move(*client)));
  }
  return std::unique_ptr<Metrics>(new NullMetrics());
}

Metrics& currentMetrics() { return *current(); }

// Destroys the export it replaces, which for a StatsD one flushes and joins its client thread.
// References taken from currentMetrics() earlier dangle afterwards.
void setCurrentMetrics(std::unique_ptr<Metrics> metrics) { current() = std::move(metrics); }

}  // namespace gl
