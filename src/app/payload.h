// The measurements payload: at every tick the monitor loop closes the open
// interval of every application into one AggregatedMeasurementsMap with the
// daemon's host facts and counters, and opens the next interval. The payload
// then belongs to its submission task, which trims it and sends it.
//
//   registry --createMeasurementsPayload--> payload (+ next interval)
//   registry --createMeasurementsMap------> payload (shutdown: no roll-over)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aggregate/aggregated.h"
#include "base/backend_errors.h"
#include "base/debug_info.h"
#include "env/phpinfo.h"
#include "util/json_writer.h"

namespace gl {

struct Application;
struct ApplicationMap;

struct PayloadOptions {
  bool IncludeDeprecations = false;
  bool IncludeProcessGroups = false;
};

// The payload's copy of the daemon's counters and host facts.
struct DebugInfoSnapshot {
  int64_t StartupTime = 0;
  uint32_t HasSeenSocketTraffic = 0;
  uint32_t JsonUnmarshallingErrors = 0;
  uint32_t JsonMarshallingErrors = 0;
  uint32_t JsonSocketErrors = 0;
  uint32_t GloameryBackendErrors = 0;
  uint32_t Measurements = 0;
  uint32_t IgnoredMeasurements = 0;
  uint32_t HttpMeasurements = 0;
  uint32_t Profiles = 0;
  uint32_t UserProfiles = 0;
  uint32_t DiscardedProfiles = 0;
  uint32_t Traces = 0;
  uint32_t Errors = 0;
  uint32_t PhpinfoRequests = 0;     // not copied: always 0
  uint32_t TracepointRequests = 0;  // not copied: always 0
  uint32_t MatchedTracepoints = 0;  // not copied: always 0
  uint32_t StrategyLimitOverflows = 0;
  uint32_t SlowSqlErrorsTruncated = 0;
  std::string MachineId;
  std::string HostType;
  std::string InstallationSource;  // not copied: never written
  PhpinfoMap Phpinfo;
  uint32_t Deprecations = 0;
  uint32_t SlowSqls = 0;
  uint32_t ObservationChanges = 0;  // not copied: always 0
  uint32_t MemoryAlloc = 0;
  uint32_t MemoryTotalAlloc = 0;
  uint32_t MemoryGarbageCollectionRuns = 0;
  BackendErrors TotalBackendErrors;
  DropCounts Dropped;  // "dropped": data dropped on purpose, by reason
};

struct AggregatedMeasurementsMap {
  int64_t LastRevision = 0;               // "lastRev"
  std::vector<std::string> Apps;          // "apps"
  std::string Server;                     // "server"
  int64_t ServerType = 1;                 // "server_type"
  int64_t Time = 0;                       // "time"
  std::map<std::string, std::string> Variables;  // "vars"
  std::string Environment;                // "env"
  int64_t Requests = 0;                   // "req"
  DebugInfoSnapshot DebugInfo;            // "debug"
  // The closed intervals by API key; sent as parts of their own.
  std::map<std::string, std::unique_ptr<AggregatedMeasurements>> Applications;
  // Each application's trace batch size ("traces_batch") as it was when the
  // payload was built, so the submission task never reads the registry.
  std::map<std::string, int64_t> TracesBatch;

  // Keeps at most five slow SQL errors per application.
  void limitSlowSqlErrorCount();
};

// The export step of a closing interval, once: snapshots, averages,
// percentiles, the services' error observations and the application's
// runtime versions. Nothing is reset.
void prepare(AggregatedMeasurements& m, const Application& app);

// Whether the transactions of a service get histogram snapshots:
// "external_http_request_details" for "[external]" services, else
// "tx_details".
bool serviceKeepsDetailedTransactionMonitoringData(const Application& app, std::string_view name);

// The payload without its applications.
void writeJson(json::Writer& w, const AggregatedMeasurementsMap& m);

// When deprecations / process groups were last put into a payload (Unix
// seconds). A new process group sets the second back to 0.
extern std::atomic<int64_t> lastDeprecationSubmissionTime;
extern std::atomic<int64_t> lastProcessGroupsSubmissionTime;

bool shouldSubmitDeprecations(int64_t now);
bool shouldSubmitProcessGroups(int64_t now);

// What a payload needs besides the registry.
struct PayloadContext {
  std::string Server;
  std::string PlatformOs;
  std::string Environment;
  PhpinfoMap Phpinfo;
  const BackendErrors* TotalBackendErrors = nullptr;  // the sender's, when there is one
  int64_t Now = 0;                               // Unix seconds
};

// The monitor's tick: decides the options, builds the payload, rolls over.
std::unique_ptr<AggregatedMeasurementsMap> createMeasurementsPayload(ApplicationMap& apps, const PayloadContext& ctx);
// Builds the payload and gives every application a new interval.
std::unique_ptr<AggregatedMeasurementsMap> buildMeasurementsMap(ApplicationMap& apps, const PayloadContext& ctx,
                                                                PayloadOptions options);
// Builds the payload from the open intervals without rolling over (the
// shutdown flush). The intervals are moved into the payload; the registry
// keeps fresh ones.
std::unique_ptr<AggregatedMeasurementsMap> createMeasurementsMap(ApplicationMap& apps, const PayloadContext& ctx,
                                                                 PayloadOptions options);

}  // namespace gl
