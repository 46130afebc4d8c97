// How a configuration answer travels. fetchConfig() runs on the submission
// task: it decodes the body (a failure is logged with the keys anonymized),
// logs each record and hands the shared, never-changed answer to the
// monitor's queue from a short thread of its own, so a full queue cannot
// hold up the submission. updateConfig() runs on the monitor loop: it
// records the revision, the rate limit and the lowest maintained PHP
// version, sets the key lists, and for each record copies it into its
// application, completes what the answer left out, rebuilds the
// extension's tracepoints, resets the daily histograms once a day and
// chooses the strategy again. Its result is the next submit interval: the
// answer's (bounded to a day), or 15 minutes when no application collects
// in realtime.
#include "app/config_update.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "appconfig/config_decode.h"
#include "base/api_key.h"
#include "base/log.h"
#include "base/vendor.h"
#include "util/text.h"

namespace gl {

std::atomic<int64_t> requestsRateLimit{60};

namespace {

// The support article about a daemon that the backend slowed down.

constexpr int64_t kDefaultSubmitInterval = 60;
constexpr int64_t kDisabledSubmitInterval = 900;
constexpr int64_t kDefaultTracesBatch = 25;

std::mutex lowestVersionMu;
std::string lowestVersion = "8.0.0";

// The longest interval taken from an answer. Far larger values would
// overflow the timer's clock arithmetic (seconds become nanoseconds there)
// and stop submissions for good; a day is already far beyond what the
// backend asks for in practice.
constexpr int64_t kMaxSubmitInterval = 86400;

int64_t intervalOrDefault(int64_t seconds) {
  if (seconds <= 0) return kDefaultSubmitInterval;
  return seconds < kMaxSubmitInterval ? seconds : kMaxSubmitInterval;
}

// Hands the answer to the queue from a task of its own, so a full queue
// never holds up the submission task. If no thread can be started, the
// answer is handed over here rather than lost.
void handOver(const ConfigQueue& configIn, std::shared_ptr<const ConfigResponse> response) {
  try {
    std::thread([configIn, response] { configIn(response); }).detach();
  } catch (const std::system_error&) {
    configIn(std::move(response));
  }
}

std::string joinKeys(const SharedMap<IntMap>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : orEmpty(m)) keys.push_back(k);
  return text::join(keys, ", ");
}

// Fills what an answer left out (step by step as the comments say) and
// builds the tracepoints served to the extension.
void completeConfig(ApplicationConfig& c, const ApplicationConfig& previous) {
  if (c.Lockdown) c.NoSpanSqlHttp = true;
  if (c.TracesBatch < 1) c.TracesBatch = kDefaultTracesBatch;
  // An absent map keeps the previous one; an empty object clears it.
  if (!c.Operations) c.Operations = previous.Operations;
  c.OperationsIndex = previous.OperationsIndex;  // kept when "ops" is the same map
  c.indexOperations();
  if (!c.Tracepoints) c.Tracepoints = previous.Tracepoints;
  if (!c.Callbacks) c.Callbacks = previous.Callbacks;
  if (!c.Features) c.Features = previous.Features;
  if (!c.InactiveServices) c.InactiveServices = previous.InactiveServices;
}

// The extension's tracepoints of the record; true when at least one asks
// for call graphs.
bool buildTracepointsForExtension(ApplicationConfig& c, const CallgraphCounts& collected, Clock::time_point now) {
  auto forExtension = std::make_shared<TracepointConfigMap>();
  bool anyCallgraph = false;
  for (const auto& [id, rule] : orEmpty(c.Tracepoints)) {
    bool callgraph = shouldCollectCallgraphsForTracepoint(rule, collected, now);
    anyCallgraph = anyCallgraph || callgraph;
    forExtension->emplace(id, TracepointConfig{rule.Transaction, callgraph, 100, rule.ReferenceId});
  }
  c.TracepointsForExtension = std::move(forExtension);
  return anyCallgraph;
}

void applyToApplication(Application& app, const ApplicationConfig& received, Clock::time_point now) {
  ApplicationConfig previous = std::move(app.Config);
  app.Config = received;
  app.Config.IsFetched = true;
  completeConfig(app.Config, previous);

  if (!buildTracepointsForExtension(app.Config, app.CallgraphsCollectedByRef, now)) {
    logMsg(3, "resetting CallgraphsCollectedByRef since no tracepoints with callgraph enabled are currently present");
    app.CallgraphsCollectedByRef.clear();
  }
  if (now - app.LastDailyPerformanceReset >= std::chrono::hours(24)) {
    logLine("Resetting daily (24h) histogram per service used for percentile sampler");
    app.DailyPerformance.clear();
    app.LastDailyPerformanceReset = now;
  }
  // The new strategy starts empty; what the old one kept is dropped.
  app.chooseStrategy();
}

}  // namespace

std::string lowestMaintainedPhpVersion() {
  std::lock_guard lock(lowestVersionMu);
  return lowestVersion;
}

void setLowestMaintainedPhpVersion(std::string version) {
  std::lock_guard lock(lowestVersionMu);
  lowestVersion = std::move(version);
}

Result<std::shared_ptr<const ConfigResponse>> fetchConfig(std::string_view data, const ConfigQueue& configIn,
                                                          const std::vector<std::string>& knownKeys) {
  if (!configIn) return fail("no config channel provided");

  auto decoded = decodeConfigResponse(data);
  if (!decoded) {
    // Keys are anonymized before the cut, so that no key is shown in part.
    logMsg(3, "Failed to parse config JSON '%s' - Error: '%s'",
           text::cutForLog(conf.VerbosityLevel >= 3 ? anonymizeApiKeysInText(data, knownKeys) : std::string(),
                           text::kLogTextLimit),
           text::cutForLog(decoded.error().Message, text::kLogTextLimit));
    return Unexpected<Error>(std::move(decoded).error());
  }
  if (!decoded->has_value()) return fail("the config answer is null");

  auto response = std::make_shared<const ConfigResponse>(std::move(**decoded));
  for (const auto& [apiKey, record] : response->Config)
    if (conf.VerbosityLevel >= 3) {
      logMsg(3, "Config for key %s: %s", anonymizeApiKey(apiKey),
             text::cutForLog(sprintf("%+v", record), text::kLogPayloadLimit));
    }

  handOver(configIn, response);
  return response;
}

int64_t updateConfig(const ConfigResponse& config, ApplicationMap& apps, KeyLists& keys, Clock::time_point now) {
  if (!config.Ok) return intervalOrDefault(config.SubmitInterval);
  if (config.Config.empty()) return kDefaultSubmitInterval;

  logMsg(3, "Updating configuration, requested starting with revision %d and now at revision %d. Enforce ratelimit %d.\n",
         apps.LastRevision, config.Revision, config.RateLimit);
  apps.LastRevision = config.Revision;
  requestsRateLimit.store(config.RateLimit, std::memory_order_relaxed);
  if (!config.LowestMaintainedPhpVersion.empty()) setLowestMaintainedPhpVersion(config.LowestMaintainedPhpVersion);

  std::vector<std::string> answerKeys;
  answerKeys.reserve(config.Config.size());
  for (const auto& [apiKey, record] : config.Config) answerKeys.push_back(apiKey);
  keys.setApiKeys(std::move(answerKeys));

  bool noRealtime = true;
  for (const auto& [apiKey, received] : config.Config) {
    Application& app = getApplication(apiKey, apps);
    logMsg(3,
           "Updating configuration for %s: [err %t, errc %t, realtime %t, txd %t, tpm %d, sql %t, shell %t, lock %t, "
           "vars %s, cmds %s, tracepoints %d, sample %d].\n",
           anonymizeApiKey(apiKey), received.ErrorsEnabled, received.ErrorsCodeEnabled, received.RealtimeEnabled,
           received.TransactionDetailsEnabled, received.NumKeepTraces, received.NoSpanSqlHttp, received.ShellDetails,
           received.Lockdown, joinKeys(received.FilteredVariables), joinKeys(received.FilteredShellCommands),
           orEmpty(received.Tracepoints).size(), received.SamplingStrategy);
    if (received.RealtimeEnabled) noRealtime = false;
    applyToApplication(app, received, now);
  }

  if (config.Disabled || noRealtime) {
    logLine("Gloamery detected no project managed by this daemon with realtime data and now only synchronizes every "
            "15 minutes.\n More: %s",
            vendor::kDisabledDaemonArticleUrl);
    return kDisabledSubmitInterval;
  }
  return intervalOrDefault(config.SubmitInterval);
}

}  // namespace gl
