// prepare(): the once-per-interval export of an application's aggregate,
// run while the measurements payload is built. Live histograms become
// run-length snapshots, running sums become averages and the 95th
// percentile, transactions that only error collection created are dropped,
// and the service's error observations and the application's runtime
// versions are copied in. Nothing is reset: the aggregate is dropped after
// submission.
#include "app/application.h"
#include "app/payload.h"
#include "util/text.h"

namespace gl {

namespace {

void collectErrorObservations(const Application& app, std::string_view name, AggregatedService& s) {
  s.ErrorObservations.clear();  // a second export lists them once
  auto meta = app.SeenServices.find(name);
  if (meta == app.SeenServices.end()) return;
  for (const auto& [key, circuit] : meta->second.ObservationCircuits) {
    if (circuit && circuit->CurrentState == 2) s.ErrorObservations.push_back(circuit->Key);
  }
}

void copyVersion(const Application& app, std::string_view name, AggregatedMeasurements& m) {
  auto it = app.Versions.find(name);
  if (it != app.Versions.end() && !it->second.empty()) m.Variables.insert_or_assign(std::string(name), it->second);
}

}  // namespace

bool serviceKeepsDetailedTransactionMonitoringData(const Application& app, std::string_view name) {
  if (text::contains(name, "[external]")) return app.Config.ExternalHttpRequestDetails;
  return app.Config.TransactionDetailsEnabled;
}

void prepare(AggregatedMeasurements& m, const Application& app) {
  for (auto& [name, s] : m.Services) {
    s.ResponseSnapshot = hdrExport(s.ResponseHistogram);
    const bool detailed = serviceKeepsDetailedTransactionMonitoringData(app, name);
    // Transactions that error collection created without requests are not
    // reported.
    s.Operations.erase_if([](const auto& e) { return e.second.Count == 0; });
    for (auto& [op, o] : s.Operations) prepareAggregatedOperation(o, detailed, s);
    for (auto& [downstream, d] : s.Downstream) d.Snapshot = hdrExport(d.Histogram);
    collectErrorObservations(app, name, s);
  }
  copyVersion(app, "php", m);
  copyVersion(app, "xhpv", m);
}

}  // namespace gl
