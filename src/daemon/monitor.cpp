// The monitor loop's body: `step` takes a batch of inbox items per wake-up
// (or runs the due tick) and hands each to its handler; the handlers record
// measurements, profiles, errors, runtime descriptions and configuration
// answers into the registry, and the tick and the flush build the interval's
// payload and hand it to the submission hook.

#include "daemon/monitor.h"

#include <algorithm>
#include <utility>

#include "app/config_update.h"
#include "app/environment.h"
#include "app/error_recording.h"
#include "app/recording.h"
#include "app/submission.h"
#include "base/api_key.h"
#include "base/config.h"
#include "base/debug_info.h"
#include "base/fault.h"
#include "base/log.h"
#include "base/vendor.h"
#include "sampling/prepare_trace.h"
#include "transport/http_sender.h"
#include "util/saturating.h"
#include "util/text.h"

namespace gl {

Monitor::Monitor(MonitorInbox& inbox, ApplicationMap& apps, KeyLists& keys, PhpinfoMap& phpinfo,
                 std::string platformOs, TimeSource& clock, MonitorHooks hooks)
    : inbox_(inbox),
      apps_(apps),
      keys_(keys),
      phpinfo_(phpinfo),
      platformOs_(std::move(platformOs)),
      clock_(clock),
      hooks_(std::move(hooks)),
      server_(conf.Hostname) {
  // A random first period spreads the submissions of many hosts.
  int64_t first = clock_.randomSeconds(10, 59);
  nextTick_ = clock_.monotonic() + std::chrono::seconds(first);
  // The line always says 60, whatever the first period drawn above: the
  // product prints it so and log watchers match it.
  logMsg(3, "Adjusting timer by %d seconds in first run.", 60);
}

void Monitor::run() {
  while (step(std::chrono::hours(1))) {
  }
}

size_t profileBytes(const Profile& p) {
  // A span's annotation map and texts: a few hundred bytes in the traces
  // of loadgen's "full" corpus.
  constexpr size_t kSpanHeapBytes = 512;
  return sizeof(Profile) + p.Spans.capacity() * (sizeof(Span) + kSpanHeapBytes);
}

bool Monitor::step(std::chrono::steady_clock::duration maxWait) {
  auto now = clock_.monotonic();
  if (now >= nextTick_) {
    handleTick();
    return true;
  }
  // Wait in real time for at most the time left until the tick.
  auto wait = std::min(maxWait, nextTick_ - now);
  // A batch of what is ready per wake-up; bounded so that a due tick is
  // not held up for long.
  static constexpr size_t kBatch = 256;
  // While busy, the monitor looks every 2 ms instead of being woken per
  // item; measurements need no lower latency (they are submitted per
  // interval). Gain: the monitor's time per 1 KB message at 10,000/s fell
  // from 17 to 3 us (bench/loadtest, bench/README.md).
  static constexpr std::chrono::microseconds kPoll{2000};
  if (inbox_.takeBatch(std::chrono::steady_clock::now() + wait, batch_, kBatch, kPoll) == 0) {
    if (inbox_.closed()) return false;  // the daemon is ending
    if (clock_.monotonic() >= nextTick_) handleTick();
    return true;
  }
  // A flush comes last: it must carry the items taken with it.
  std::stable_partition(batch_.begin(), batch_.end(), [](const MonitorInbox::Item& i) { return i.index() != kFlushIn; });
  for (auto& item : batch_) handle(std::move(item));
  batch_.clear();
  return true;
}

void Monitor::handle(MonitorInbox::Item&& item) {
  switch (item.index()) {
    case kMeasurementIn: handleMeasurement(std::move(std::get<kMeasurementIn>(item))); break;
    case kProfileIn: handleProfile(std::move(std::get<kProfileIn>(item))); break;
    case kErrorIn: handleError(std::move(std::get<kErrorIn>(item))); break;
    case kPhpinfoIn: handlePhpinfo(std::move(std::get<kPhpinfoIn>(item))); break;
    case kConfigIn: handleConfig(std::get<kConfigIn>(item)); break;
    case kFlushIn: handleFlush(std::move(std::get<kFlushIn>(item))); break;
  }
}

PayloadContext Monitor::payloadContext() const {
  PayloadContext ctx;
  ctx.Server = server_;
  ctx.PlatformOs = platformOs_;
  ctx.Environment = conf.Environment;
  ctx.Phpinfo = phpinfo_;
  ctx.TotalBackendErrors = hooks_.Sender ? &hooks_.Sender->TotalBackendErrors : nullptr;
  ctx.Now = unixSeconds(clock_.now());
  return ctx;
}

// Until the first submission task has started, every measurement or
// profile is submitted at once instead of waiting for the first tick. Once
// one such submission is on its way, later items wait for it to start
// instead: a burst before its thread runs would otherwise start a
// submission per item (and the bounded submission lane would have to drop
// some of them); their data goes with the next one instead.
void Monitor::submitNowIfFirst() {
  if (talkedHomeYet.load() != 0 || firstSubmissionPosted_) return;
  if (!hooks_.Submit) return;
  firstSubmissionPosted_ = true;
  receivedSincePayload_ = false;
  hooks_.Submit(createMeasurementsPayload(apps_, payloadContext()), true);
}

Application& Monitor::applicationOf(std::string_view apiKey) {
  if (!lastApplication_ || lastApplication_->ApiKey != apiKey) lastApplication_ = &getApplication(apiKey, apps_);
  return *lastApplication_;
}

void Monitor::handleMeasurement(std::unique_ptr<Measurement> m) {
  // The anonymized key is built only when the line is written: building it
  // for every measurement cost 187 of the monitor's 2,484 instructions per
  // measurement (callgrind, monitor_bench).
  if (conf.VerbosityLevel >= 3) logMsg(3, "Accepted measurement for %s", anonymizeApiKey(m->ApiKey));
  receivedSincePayload_ = true;
  recordMeasurement(*m, applicationOf(m->ApiKey));
  faultPoint(FaultSite::kMonitor);  // test builds only
  submitNowIfFirst();
}

void Monitor::handleProfile(std::unique_ptr<Profile> p) {
  receivedSincePayload_ = true;
  handleIncomingProfile(std::move(p));
  submitNowIfFirst();
}

namespace {

// The measurement of a profile's request: the texts are copied from a
// profile that goes on, and taken from one that is not kept (an rvalue).
template <class P>
Measurement measurementOf(P&& profile) {
  Measurement m;
  m.Operation = std::forward<P>(profile).Operation;
  m.ApiKey = std::forward<P>(profile).ApiKey;
  m.OperationType = profile.OperationType;
  m.WallTime = profile.WallTime;
  m.Memory = profile.Memory;
  m.Error = profile.Error;
  m.ErrorType = std::forward<P>(profile).ErrorType;
  m.StatusCode = profile.StatusCode;
  m.Service = std::forward<P>(profile).Service;
  m.Downstream = std::forward<P>(profile).Downstream;
  m.TransactionTags = std::forward<P>(profile).TransactionTags;
  return m;
}

}  // namespace

void Monitor::handleIncomingProfile(std::unique_ptr<Profile> owned) {
  Profile& profile = *owned;
  Application& app = getApplication(profile.ApiKey, apps_);
  profile.ApiKey = app.ApiKey;
  profile.Server = conf.Hostname;
  profile.WallTime = 0;
  profile.Environment = conf.Environment;

  if (const OperationConfig* op = app.Config.operation(profile.Operation); op && op->isIgnored()) {
    if (auto service = getAggregatedService(app, profile.Service)) (*service)->recordIgnoredTransactionActivity(profile.Operation);
    return;
  }

  if (!profile.Spans.empty() && !profile.Spans[0].Stops.empty()) {
    profile.WallTime = microsToMillis(profile.Spans[0].Stops[0]);
    if (!profile.ErrorType.empty() && !app.Config.ErrorsEnabled && profile.Spans[0].Annotations) {
      for (const char* k : {"err_msg", "err_trace", "err_source"}) profile.Spans[0].Annotations->erase(k);
    }
    recordProfileEnvironment(app, profile, clock_.now());

    bool accepted = !app.Config.IsFetched ||
                    (!app.Config.isServiceInactive(profile.Service) &&
                     (profile.CorrelationId.starts_with("dev-") || profile.AlwaysKeep));
    if (accepted) {
      debugLogProfile("accepted", profile);
      prepareTrace(profile, app.Config);
      add(debugInfo.Profiles);
      Measurement m = measurementOf(profile);
      // The upload takes the profile itself instead of a copy: 377 k -> 311 k
      // instructions per uploaded trace (BM_MonitorFullTrace/1, bench/daemon,
      // callgrind).
      if (hooks_.SubmitProfile) hooks_.SubmitProfile(std::move(owned));
      recordMeasurement(m, app);
      return;
    } else if (app.Strategy && app.Strategy->recordSummary(profile, app.samplingContext(clock_.now()))) {
      debugLogProfile("summarize", profile);
    } else {
      debugLogProfile("discarded", profile);
      add(debugInfo.DiscardedProfiles);
    }
  }

  // The profile goes with this call: its texts move to the measurement
  // instead of being copied, and the application is the one found above:
  // 31.9 k -> 31.2 k instructions per trace handled (BM_MonitorFullTrace/0,
  // bench/daemon, callgrind).
  Measurement m = measurementOf(std::move(profile));
  recordMeasurement(m, app);
}

void Monitor::handleError(std::unique_ptr<errors::Error> e) {
  receivedSincePayload_ = true;
  if (!recordError(*e, apps_, unixSeconds(clock_.now()))) return;
  const std::string& level = e->Error.Level;
  logMsg(3, "accepted error [level: %s].\n", text::cutForLog(level));
  // The occurrences the aggregate counted (at least one).
  auto n = static_cast<uint32_t>(std::clamp<int64_t>(e->Count, 1, UINT32_MAX));
  add(level == "slowsql" ? debugInfo.SlowSqls : level == "deprecated" ? debugInfo.Deprecations : debugInfo.Errors, n);
}

void Monitor::handlePhpinfo(PhpinfoPayload p) {
  receivedSincePayload_ = true;
  if (p.Service.empty()) p.Service = "__default";
  if (p.ApiKey.empty() && p.Sapi != "cli") return;
  Application& app = getApplication(p.ApiKey, apps_);
  bool cli = p.Sapi == "cli" && !p.IsWebRequest && p.RequestType != "w";
  if (cli) p.Service += ":cli";
  PhpinfoPayload& stored = cli ? phpinfo_.Cli : phpinfo_.Web;
  stored = std::move(p);
  if (!getAggregatedService(app, stored.Service)) return;
  recordPhpinfo(app, stored.Service, stored, clock_.now());
}

void Monitor::handleConfig(const ConfigAnswer& answer) {
  if (!answer) return;
  int64_t interval = updateConfig(*answer, apps_, keys_, clock_.now());
  if (interval != seconds_) logMsg(3, "Changing timer ticks from %d seconds to %d seconds", seconds_, interval);
  if (conf.PartnerClaimKey.size() == 16 && keys_.claimPending() && hooks_.ClaimPartnerApiKeys)
    hooks_.ClaimPartnerApiKeys(keys_.apiKeys());
  if (hooks_.Publish) hooks_.Publish(buildApplicationSmallMap(apps_));
  if (interval != seconds_) updateTimer_ = true;
  seconds_ = interval;
}

void Monitor::handleFlush(FlushRequest f, bool drainInbox) {
  // Items taken in the same batch were handled before it (step()); those
  // still queued are handled now.
  while (drainInbox) {
    auto item = inbox_.poll();
    if (!item) break;
    if (item->index() == kFlushIn) {
      if (auto& other = std::get<kFlushIn>(*item); other.Done) other.Done->set_value();
      continue;
    }
    handle(std::move(*item));
  }
  if (!flushHoldsData()) {
    // An interval that holds nothing is not worth the wait for a backend
    // that may not answer: the shutdown ends at once.
    logMsg(3, "Nothing received since the last submission; nothing to flush");
  } else if (hooks_.Submit) {
    PayloadOptions options;
    options.IncludeDeprecations = true;
    options.IncludeProcessGroups = true;
    hooks_.Submit(createMeasurementsMap(apps_, payloadContext(), options), false);
  }
  if (f.Done) f.Done->set_value();
}

bool Monitor::flushHoldsData() const {
  if (receivedSincePayload_) return true;
  // Deprecations wait up to 10 minutes for a payload that carries them; the
  // flush is their last chance.
  for (const auto& [key, app] : apps_.Applications) {
    if (app.Current && !app.Current->Deprecations.empty()) return true;
  }
  return false;
}

void Monitor::logActiveKeys() {
  auto now = unixSeconds(clock_.now());
  std::vector<std::string> active, disabled;
  for (const auto& [key, app] : apps_.Applications) {
    if (unixSeconds(app.LastContact) < now - 30 * 60) continue;
    (app.Config.Disabled ? disabled : active).push_back(anonymizeApiKey(key));
  }
  if (!active.empty()) logLine("Currently active api keys: %s", text::join(active, ", "));
  if (!disabled.empty()) logLine("Data sent using api keys of disabled projects: %s", text::join(disabled, ", "));
}

void Monitor::handleTick() {
  if (!conf.LogDisableHeartbeats) {
    logLine(
        "Current: Collected %d measurements, %d callgraphs, %d traces, %d exceptions, %d outgoing http requests, %d "
        "tracepoint matches, %d deprecations, %d slow-sqls, %d observations since startup.\n",
        load(debugInfo.Measurements), load(debugInfo.Profiles), load(debugInfo.Traces), load(debugInfo.Errors),
        load(debugInfo.HttpMeasurements), load(debugInfo.MatchedTracepoints), load(debugInfo.Deprecations),
        load(debugInfo.SlowSqls), load(debugInfo.ObservationChanges));
    if (uint32_t ignored = load(debugInfo.IgnoredMeasurements))
      logLine("Ignored %d measurements due to inactive services and transaction visibility configuration.\n", ignored);
    if (std::string dropped = droppedSummary(dropCounts()); !dropped.empty()) logLine("%s", dropped);
  }
  if (load(debugInfo.Measurements) == 0 && (talkedHomeYet.load() == 0 || timerSteps_ % 10 == 0)) {
    logLine("Troubleshooting: %s | Support: %s\n", vendor::kTroubleshootingUrl, vendor::kSupportEmail);
  }
  if (conf.Debug) {
    HttpSender* s = hooks_.Sender;
    uint32_t backendTotal = s ? s->TotalBackendErrors.total() : 0;
    logLine("Current: %d discarded traces, %d JSON decode failures, %d HTTP backend failures, %d phpinfo, %d "
            "tracepoint requests",
            load(debugInfo.DiscardedProfiles), load(debugInfo.JsonUnmarshallingErrors), backendTotal,
            load(debugInfo.PhpinfoRequests), load(debugInfo.TracepointRequests));
    uint32_t recentMarshal = load(debugInfo.RecentJsonMarshallingErrors);
    uint32_t recentUnmarshal = load(debugInfo.RecentJsonUnmarshallingErrors);
    uint32_t recentSocket = load(debugInfo.RecentJsonSocketErrors);
    const BackendErrors* recent = s ? &s->RecentBackendErrors : nullptr;
    uint32_t recentBackend = recent ? recent->total() : 0;
    if (recentMarshal || recentUnmarshal || recentSocket || recentBackend) {
      logLine(
          "Errors in the past minute: %d JSON decode failures, %d JSON encode failures, %d failures reading from "
          "socket connection, %d HTTP backend failures (%d timeouts, %d connection errors, %d 5xx errors, %d 4xx "
          "errors) \n",
          recentUnmarshal, recentMarshal, recentSocket, recentBackend, recent ? load(recent->Timeouts) : 0u,
          recent ? load(recent->ConnectionErrors) : 0u, recent ? load(recent->ServerErrors) : 0u,
          recent ? load(recent->ClientErrors) : 0u);
    }
    debugInfo.RecentJsonMarshallingErrors.exchange(0);
    debugInfo.RecentJsonUnmarshallingErrors.exchange(0);
    debugInfo.RecentJsonSocketErrors.exchange(0);
    if (s) s->RecentBackendErrors.reset();
  }
  if (timerSteps_ % 30 == 0) logActiveKeys();

  auto scheduled = nextTick_;
  if (updateTimer_) {
    if (conf.Debug) logLine("Updating monitor timer tick to %d seconds", seconds_);
    nextTick_ = clock_.monotonic() + std::chrono::seconds(seconds_);
  } else {
    // A periodic timer: ticks missed while busy are dropped, not queued.
    nextTick_ = scheduled + std::chrono::seconds(seconds_);
    auto now = clock_.monotonic();
    while (nextTick_ <= now) nextTick_ += std::chrono::seconds(seconds_);
  }

  receivedSincePayload_ = false;
  if (hooks_.Submit) hooks_.Submit(createMeasurementsPayload(apps_, payloadContext()), true);
  ++timerSteps_;
  updateTimer_ = false;
}

}  // namespace gl
