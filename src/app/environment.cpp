// How traced requests and runtime descriptions reach a service's metadata:
// both count toward its process groups, and only those of the service's
// primary group record observations.
#include "app/environment.h"

#include "app/config_update.h"
#include "app/payload.h"
#include "app/recording.h"
#include "base/api_key.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "util/text.h"

namespace gl {

void recordObservationCircuit(Application& app, std::string_view apiKey, const ObservationResult& result,
                              ServiceMetadata& meta, Clock::time_point now) {
  int64_t seconds = unixSeconds(now);
  ObservationCircuit& circuit = meta.getObservationCircuit(result.Type, seconds);
  if (!circuit.admits(result.State, seconds)) return;
  add(debugInfo.ObservationChanges);
  if (circuit.CurrentState >= 0) {
    logMsg(3, "Recording observation change for application %s, service: %s, type: %s changes to %d",
           anonymizeApiKey(apiKey), text::cutForLog(meta.Name), result.Type, result.State);
  }
  circuit.record(result.State, seconds, conf.Debug);
  auto service = getAggregatedService(app, meta.Name);
  if (!service) return;
  (*service)->ObservationChanges.push_back({result.State, conf.Hostname, result.Type, result.Value});
  logMsg(3,
         "Recording observation change for application %s, service: %s, type: %s changes to %d based on value: %s",
         anonymizeApiKey(apiKey), text::cutForLog(meta.Name), result.Type, result.State,
         text::cutForLog(result.Value));
}

void generateObservationsFromPhpinfoPayloadForService(Application& app, ServiceMetadata& meta,
                                                      const PhpinfoPayload& p, Clock::time_point now) {
  for (const ObservationResult& r : generateObservationsFromPhpinfoPayload(p, lowestMaintainedPhpVersion()))
    recordObservationCircuit(app, p.ApiKey, r, meta, now);
}

void recordProfileEnvironment(Application& app, const Profile& p, Clock::time_point now) {
  auto it = app.SeenServices.find(p.Service);
  if (it == app.SeenServices.end()) return;
  ServiceMetadata& meta = it->second;
  meta.recordPhpProcessGroupUsage(p.ProcessGroup, now);
  auto primary = meta.getPrimaryProcessGroup(now);
  if (!primary || !p.ProcessGroup || primary->Identifier != p.ProcessGroup->Identifier) return;
  for (const ObservationResult& r : p.Observations) recordObservationCircuit(app, p.ApiKey, r, meta, now);
}

void recordPhpinfo(Application& app, std::string_view service, const PhpinfoPayload& p, Clock::time_point now) {
  auto it = app.SeenServices.find(service);
  if (it == app.SeenServices.end()) return;
  ServiceMetadata& meta = it->second;
  // A new group goes out with the next payload, not only within two hours.
  if (meta.updatePhpInfo(p)) lastProcessGroupsSubmissionTime.store(0);
  auto primary = meta.getPrimaryProcessGroup(now);
  if (!primary || primary->Identifier != processGroupIdentifier(p)) return;
  generateObservationsFromPhpinfoPayloadForService(app, meta, p, now);
}

}  // namespace gl
