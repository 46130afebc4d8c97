// Building the measurements payload from the registry. Runs on the monitor
// loop only (the one owner of the registry); the result belongs to the
// submission task.
#include "app/payload.h"

#include <thread>


#include "app/application.h"
#include "base/api_key.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "util/mem_stats.h"

namespace gl {

std::atomic<int64_t> lastDeprecationSubmissionTime{0};
std::atomic<int64_t> lastProcessGroupsSubmissionTime{0};

bool shouldSubmitDeprecations(int64_t now) { return now > lastDeprecationSubmissionTime.load() + 600; }
bool shouldSubmitProcessGroups(int64_t now) { return now > lastProcessGroupsSubmissionTime.load() + 7200; }

namespace {

constexpr size_t kMaxSlowSqlErrors = 5;

const char* buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The allocator's view of the daemon's heap: bytes in use, and bytes taken
// from the system (the best "allocated since start" a non-collecting
// runtime offers). There is no garbage collector, so no cycles to count.
void fillMemoryFigures(DebugInfoSnapshot& d) {
  MemStats m = readMemStats();
  d.MemoryAlloc = static_cast<uint32_t>(m.AllocatedBytes / 1048576);
  d.MemoryTotalAlloc = static_cast<uint32_t>(m.MappedBytes / 1048576);
  d.MemoryGarbageCollectionRuns = 0;
}

void copyDebugInfo(DebugInfoSnapshot& d, const PayloadContext& ctx) {
  const DaemonDebugInfo& g = debugInfo;
  d.StartupTime = g.StartupTime;
  d.MachineId = g.MachineId;
  d.HostType = g.HostType;
  d.HasSeenSocketTraffic = load(g.HasSeenSocketTraffic);
  d.JsonUnmarshallingErrors = load(g.JsonUnmarshallingErrors);
  d.JsonMarshallingErrors = load(g.JsonMarshallingErrors);
  d.JsonSocketErrors = load(g.JsonSocketErrors);
  d.GloameryBackendErrors = load(g.GloameryBackendErrors);
  d.Measurements = load(g.Measurements);
  d.IgnoredMeasurements = load(g.IgnoredMeasurements);
  d.HttpMeasurements = load(g.HttpMeasurements);
  d.Profiles = load(g.Profiles);
  d.UserProfiles = load(g.UserProfiles);
  d.DiscardedProfiles = load(g.DiscardedProfiles);
  d.Traces = load(g.Traces);
  d.Errors = load(g.Errors);
  d.StrategyLimitOverflows = load(g.StrategyLimitOverflows);
  d.Dropped = dropCounts();
  d.SlowSqlErrorsTruncated = load(g.SlowSqlErrorsTruncated);
  d.Deprecations = load(g.Deprecations);
  d.SlowSqls = load(g.SlowSqls);
  d.Phpinfo = ctx.Phpinfo;
  fillMemoryFigures(d);
  if (ctx.TotalBackendErrors) d.TotalBackendErrors = *ctx.TotalBackendErrors;
}

// Copies the service metadata's process groups and its primary group into
// the service aggregate: the payload leaves the monitor loop, which goes on
// changing the live records.
void attachProcessGroups(AggregatedService& service, const ServiceMetadata& meta, Clock::time_point now) {
  service.PhpProcessGroups.clear();
  for (const auto& [id, info] : meta.PhpProcessGroups)
    if (info) service.PhpProcessGroups.emplace(id, *info);
  service.PrimaryProcessGroup.reset();
  if (auto primary = meta.getPrimaryProcessGroup(now)) {
    auto entry = meta.PhpProcessGroups.find(primary->Identifier);
    if (entry != meta.PhpProcessGroups.end() && entry->second) service.PrimaryProcessGroup = std::make_shared<const PhpProcessGroupInfo>(*entry->second);
  }
}

// The per-application steps on the open interval, before it is closed.
void collectApplication(Application& app, AggregatedMeasurementsMap& payload, PayloadOptions options,
                        Clock::time_point now) {
  AggregatedMeasurements& current = *app.Current;
  if (app.Strategy) app.Strategy->preSubmission(app.Current->Traces, app.samplingContext());

  // A trace that was never prepared must not leave the daemon: drop them all.
  for (const Profile& trace : current.Traces) {
    if (!trace.ParsedCanary) {
      current.Traces.clear();
      break;
    }
    if (trace.Callgraph.size() > 1 && !trace.CorrelationId.empty()) ++app.CallgraphsCollectedByRef[trace.CorrelationId];
  }

  for (auto& [name, service] : current.Services) {
    payload.Requests += service.Count;
    if (!options.IncludeProcessGroups) continue;
    auto meta = app.SeenServices.find(name);
    if (meta != app.SeenServices.end()) attachProcessGroups(service, meta->second, now);
  }

  // The versions follow the busiest primary group (only in payloads with
  // process groups).
  const PhpProcessGroupInfo* busiest = nullptr;
  for (const auto& [name, service] : current.Services)
    if (service.PrimaryProcessGroup && (!busiest || service.PrimaryProcessGroup->Requests > busiest->Requests))
      busiest = service.PrimaryProcessGroup.get();
  if (busiest) {
    const auto& ext = busiest->PhpInfo.Extensions;
    auto version = [&](const char* key) -> std::string {
      if (!ext) return "";
      auto it = ext->find(key);
      return it == ext->end() ? "" : it->second;
    };
    app.Versions["php"] = version("php");
    app.Versions["xhpv"] = version("gloamery");
  }

  prepare(current, app);
}

std::unique_ptr<AggregatedMeasurementsMap> collect(ApplicationMap& apps, const PayloadContext& ctx,
                                                   PayloadOptions options, bool rollOver) {
  auto payload = std::make_unique<AggregatedMeasurementsMap>();
  payload->Environment = ctx.Environment;
  payload->LastRevision = apps.LastRevision;
  payload->Server = ctx.Server;
  payload->Time = ctx.Now;
  copyDebugInfo(payload->DebugInfo, ctx);
  payload->Variables["os"] = ctx.PlatformOs;
  payload->Variables["arch"] = buildArch();
  payload->Variables["cpu"] = std::to_string(std::thread::hardware_concurrency());
  payload->Apps.reserve(apps.Applications.size());

  for (auto& [key, app] : apps.Applications) {
    collectApplication(app, *payload, options, Clock::time_point(std::chrono::seconds(ctx.Now)));
    std::unique_ptr<AggregatedMeasurements> closed;
    if (!rollOver) {
      closed = std::exchange(app.Current, std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create()));
    } else if (options.IncludeDeprecations) {
      closed = app.clearMeasurements();
      for (auto& [fingerprint, deprecation] : closed->Deprecations) {
        deprecation.Error.TransmissionDelay = ctx.Now - deprecation.Error.RecordedAt;
        closed->Errors.insert_or_assign(fingerprint, deprecation);
      }
    } else {
      closed = app.clearMeasurementsKeepingDeprecations();
    }
    add(debugInfo.Traces, static_cast<uint32_t>(closed->Traces.size()));
    payload->TracesBatch[key] = app.Config.TracesBatch;
    payload->Apps.push_back(key);
    payload->Applications[key] = std::move(closed);
  }
  return payload;
}

}  // namespace

std::unique_ptr<AggregatedMeasurementsMap> createMeasurementsPayload(ApplicationMap& apps, const PayloadContext& ctx) {
  PayloadOptions options;
  options.IncludeDeprecations = shouldSubmitDeprecations(ctx.Now);
  options.IncludeProcessGroups = shouldSubmitProcessGroups(ctx.Now);
  if (options.IncludeProcessGroups) lastProcessGroupsSubmissionTime.store(ctx.Now);
  if (options.IncludeDeprecations) lastDeprecationSubmissionTime.store(ctx.Now);
  return buildMeasurementsMap(apps, ctx, options);
}

std::unique_ptr<AggregatedMeasurementsMap> buildMeasurementsMap(ApplicationMap& apps, const PayloadContext& ctx,
                                                                PayloadOptions options) {
  return collect(apps, ctx, options, true);
}

std::unique_ptr<AggregatedMeasurementsMap> createMeasurementsMap(ApplicationMap& apps, const PayloadContext& ctx,
                                                                 PayloadOptions options) {
  return collect(apps, ctx, options, false);
}

void AggregatedMeasurementsMap::limitSlowSqlErrorCount() {
  bool trimmed = false;
  for (auto& [key, interval] : Applications) {
    size_t found = 0;
    for (auto it = interval->Errors.begin(); it != interval->Errors.end();) {
      if (it->second.Error.Level == "slowsql" && ++found > kMaxSlowSqlErrors) {
        it = interval->Errors.erase(it);
      } else {
        ++it;
      }
    }
    if (found > kMaxSlowSqlErrors) {
      logLine("truncating slow SQL for app %s from %d to %d\n", anonymizeApiKey(key), found, kMaxSlowSqlErrors);
      trimmed = true;
    }
  }
  if (trimmed) add(debugInfo.SlowSqlErrorsTruncated);
}

namespace {

void writeDebugInfo(json::Writer& w, const DebugInfoSnapshot& d) {
  w.beginObject();
  w.field("startup_time", static_cast<long long>(d.StartupTime));
  w.field("has_seen_socket_traffic", d.HasSeenSocketTraffic);
  w.field("json_unmarshalling_errors", d.JsonUnmarshallingErrors);
  w.field("json_marshalling_errors", d.JsonMarshallingErrors);
  w.field("json_socket_errors", d.JsonSocketErrors);
  w.field("gloamery_backend_errors", d.GloameryBackendErrors);
  w.field("measurements", d.Measurements);
  w.field("ignoredMeasurements", d.IgnoredMeasurements);
  w.field("httpMeasurements", d.HttpMeasurements);
  w.field("profiles", d.Profiles);
  w.field("user_profiles", d.UserProfiles);
  w.field("discarded_profiles", d.DiscardedProfiles);
  w.field("traces", d.Traces);
  w.field("errors", d.Errors);
  w.field("phpinfo_reqs", d.PhpinfoRequests);
  w.field("tracepoints", d.TracepointRequests);
  w.field("tracepoints_matched", d.MatchedTracepoints);
  w.field("strategy_limit_overflows", d.StrategyLimitOverflows);
  w.field("slow_sql_errors_truncated", d.SlowSqlErrorsTruncated);
  w.field("mid", d.MachineId);
  w.field("host_type", d.HostType);
  if (!d.InstallationSource.empty()) w.field("source", d.InstallationSource);
  w.key("phpinfo");
  writeJson(w, d.Phpinfo);
  w.field("deprecations", d.Deprecations);
  w.field("slowsqls", d.SlowSqls);
  w.field("observations", d.ObservationChanges);
  w.field("memory_alloc_mb", d.MemoryAlloc);
  w.field("memory_total_alloc_mb", d.MemoryTotalAlloc);
  w.field("memory_gc_runs", d.MemoryGarbageCollectionRuns);
  w.key("backend_errors");
  writeJson(w, d.TotalBackendErrors);
  w.key("dropped");
  writeJson(w, d.Dropped);
  w.endObject();
}

}  // namespace

void writeJson(json::Writer& w, const AggregatedMeasurementsMap& m) {
  w.beginObject();
  w.field("lastRev", static_cast<long long>(m.LastRevision));
  w.key("apps");
  w.beginArray();
  for (const auto& k : m.Apps) w.string(k);
  w.endArray();
  w.field("server", m.Server);
  w.field("server_type", static_cast<long long>(m.ServerType));
  w.field("time", static_cast<long long>(m.Time));
  w.key("vars");
  w.beginObject();
  for (const auto& [k, v] : m.Variables) w.field(k, v);
  w.endObject();
  w.field("env", m.Environment);
  w.field("req", static_cast<long long>(m.Requests));
  w.key("debug");
  writeDebugInfo(w, m.DebugInfo);
  w.endObject();
}

}  // namespace gl
