// The daemon object: start-up (`init`: host identity, sender, registry,
// inbox, monitor), `run` (listener and its handlers, the monitor thread, the
// submission lanes that carry every network task), and the end (`shutdown`:
// close the listener, drain the intake, flush through the monitor, send the
// intervals still waiting; `stop` joins everything for sanitizer builds).
// The hooks built here are how the monitor reaches the network without
// waiting for it.

#include "daemon/apm.h"

#include <deque>
#include <future>

#include "app/partner_claim.h"
#include "app/submission.h"
#include "base/cpus.h"
#include "base/debug_info.h"
#include "base/fault.h"
#include "base/log.h"
#include "base/vendor.h"
#include "daemon/startup.h"
#include "env/host_identity.h"
#include "intake/address.h"
#include "intake/socket_listener.h"
#include "sampling/tracepoints.h"
#include "trace/trace_request.h"
#include "transport/http_sender.h"
#include "util/thread_name.h"

namespace gl {

APM* apm = nullptr;

namespace {

std::string operatingSystem() {
#if defined(__FreeBSD__)
  return "freebsd";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The flush may wait this long for the monitor and the backend.
constexpr std::chrono::seconds kFlushDeadline{10};
// Part of the shutdown's time for the intake to finish what it received.
constexpr std::chrono::seconds kDrainLimit{4};
// Intervals still waiting for an earlier submission are sent after the
// flush until this long after the shutdown began.
constexpr std::chrono::seconds kWaitingIntervalsDeadline{8};

// Background submissions. Normally one interval is sent within a second;
// with the backend down each submission waits in the retry buffer for up to
// 5 retries a minute apart (direct mode), so 4 running and 6 waiting hold
// the 10 intervals that the buffer's 10-minute age limit could still send at
// the default interval. Beyond that the oldest waiting interval is dropped.
constexpr size_t kIntervalsRunning = 4;
constexpr size_t kIntervalsWaiting = 6;
// Single trace uploads: the backend's default rate limit is 60 an interval.
constexpr size_t kUploadsRunning = 4;
constexpr size_t kUploadsWaiting = 60;

// The system clock with a fixed first tick (test builds).
class FirstTickClock final : public TimeSource {
 public:
  explicit FirstTickClock(int64_t seconds) : seconds_(seconds) {}
  std::chrono::system_clock::time_point now() const override { return systemClock().now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return systemClock().monotonic(); }
  int64_t randomSeconds(int64_t, int64_t) override { return seconds_; }

 private:
  int64_t seconds_;
};

// Runs work on a thread of its own under the fault guard.
void spawn(std::string_view routine, std::function<void()> work) {
  std::thread([routine, work = std::move(work)] { runGuarded(routine, work); }).detach();
}

// Hands the results of trace handling to the monitor's inbox; each push
// waits while its kind is full (the back-pressure on the workers).
class InboxSink final : public TraceSink {
 public:
  InboxSink(MonitorInbox& inbox, std::string_view type) : inbox_(inbox), type_(type) {}
  void pushProfile(std::unique_ptr<Profile> p) override {
    size_t bytes = profileBytes(*p);
    inbox_.push<kProfileIn>(std::move(p), bytes);
  }
  void pushError(std::unique_ptr<errors::Error> e) override { inbox_.push<kErrorIn>(std::move(e)); }
  void pushMeasurement(std::unique_ptr<Measurement> m) override { inbox_.push<kMeasurementIn>(std::move(m)); }
  void payloadDecodeFailed(std::string_view raw, const Error& error) override {
    socketPayloadJsonError(SocketMessage{std::string(type_), std::string(raw)}, error);
  }

 private:
  MonitorInbox& inbox_;
  std::string_view type_;
};

// Collects the results of trace handling on the I/O thread, which must not
// wait: they go into the inbox all at once when it has room for them.
class CollectingSink final : public TraceSink {
 public:
  explicit CollectingSink(std::string_view type) : type_(type) {}
  void pushProfile(std::unique_ptr<Profile> p) override { items.emplace_back(std::in_place_index<kProfileIn>, std::move(p)); }
  void pushError(std::unique_ptr<errors::Error> e) override { items.emplace_back(std::in_place_index<kErrorIn>, std::move(e)); }
  void pushMeasurement(std::unique_ptr<Measurement> m) override {
    items.emplace_back(std::in_place_index<kMeasurementIn>, std::move(m));
  }
  void payloadDecodeFailed(std::string_view raw, const Error& error) override {
    socketPayloadJsonError(SocketMessage{std::string(type_), std::string(raw)}, error);
  }
  std::vector<MonitorInbox::Item> items;

 private:
  std::string_view type_;
};

// Pushes items one by one, each waiting while its kind is full.
void pushWaiting(MonitorInbox& inbox, std::vector<MonitorInbox::Item>& items) {
  for (auto& item : items) {
    switch (item.index()) {
      case kMeasurementIn: inbox.push<kMeasurementIn>(std::move(std::get<kMeasurementIn>(item))); break;
      case kProfileIn: inbox.push<kProfileIn>(std::move(std::get<kProfileIn>(item))); break;
      case kErrorIn: inbox.push<kErrorIn>(std::move(std::get<kErrorIn>(item))); break;
      default: break;  // trace handling yields nothing else
    }
  }
}

// Trace handling for small "t2" messages on the I/O thread: the results go
// into the inbox at once when it has room, else to a worker that waits.
// Gain: the worker's 8-25 us per 1 KB message (its wake-up) go; the I/O
// thread pays ~2 us for the decode (bench/loadtest, bench/README.md).
std::function<TaskExecutable(const SocketMessage&, const SmallMapPtr&)> inlineTraceHandler(MonitorInbox& inbox) {
  return [&inbox](const SocketMessage& msg, const SmallMapPtr& snapshot) -> TaskExecutable {
    CollectingSink sink(msg.Type);
    handleTraceV2Request(msg.Payload, sink, snapshot.get());
    if (sink.items.empty() || inbox.tryPushAll(sink.items)) return {};
    auto rest = std::make_shared<std::vector<MonitorInbox::Item>>(std::move(sink.items));
    return [&inbox, rest] { pushWaiting(inbox, *rest); };
  };
}

// Trace handling for "t2" messages, on a worker.
std::function<void(const SocketMessage&, const SmallMapPtr&)> traceHandler(MonitorInbox& inbox) {
  return [&inbox](const SocketMessage& msg, const SmallMapPtr& snapshot) {
    InboxSink sink(inbox, msg.Type);
    handleTraceV2Request(msg.Payload, sink, snapshot.get());
  };
}

// Trace handling for "t2" envelopes handed on undecoded, on a worker.
std::function<bool(std::span<char>, size_t, const SmallMapPtr&)> traceInEnvelopeHandler(MonitorInbox& inbox) {
  return [&inbox](std::span<char> room, size_t size, const SmallMapPtr& snapshot) {
    InboxSink sink(inbox, "t2");
    return handleTraceV2InEnvelope(room, size, sink, snapshot.get());
  };
}

}  // namespace

std::string userAgent() {
  return std::string(vendor::kProductName) + " Profiler Daemon (cpp) " + conf.ProfilerDaemonVersion;
}

namespace {

// A lane's threads: detached, under the fault guard with the routine name.
TaskLane::Starter laneThreads(std::string_view routine) {
  return [routine](std::function<void()> body) { spawn(routine, std::move(body)); };
}

}  // namespace

APM::APM(const Config& config)
    : PlatformOs(operatingSystem()),
      intervals_(kIntervalsRunning, kIntervalsWaiting, laneThreads("submitAggregations")),
      uploads_(kUploadsRunning, kUploadsWaiting, laneThreads("submitProfile")),
      claims_(1, 1, laneThreads("claimPartnerApiKeys")) {
  conf = config;
}

APM::~APM() = default;

APM& APM::create(const Config& config) {
  static APM* instance = nullptr;
  if (!instance) instance = new APM(config);  // lives for the whole process
  apm = instance;
  return *instance;
}

Status APM::init(const std::string& agent) {
  // The path is checked here because this daemon binds it itself; a live
  // daemon on it, or a file that is no socket, ends the start-up.
  if (auto s = cleanupDeadSocket(conf.BindAddr); !s) return s;
  enrichWithHostSpecificValues(conf, debugInfo);
  if (auto s = openSenderLog(conf.LogFile); !s) return s;
  if (auto s = applyEnvironment(conf); !s) return s;

  SenderSettings settings;
  settings.BaseAddr = conf.ProfilerAddr;
  settings.UserAgent = agent;
  settings.Proxy = conf.Proxy;
  settings.ServerCertFile = conf.ServerCert;
  settings.DryRun = conf.DryRun;
  settings.Debug = conf.Debug;
  settings.Insecure = conf.InsecureHTTPS;
  settings.RetryMechanism = conf.RetryOnNetworkFailure ? HttpRetryBuffered : HttpRetryNone;
  settings.RetryConfig = TestSettings.RetryConfig;
  auto sender = HttpSender::create(settings, senderLog());
  if (!sender) return fail(sprintf("Could not create the HTTP sender: %s", sender.error()));
  sender_ = std::move(*sender);
  gl::sender = sender_.get();
  logLine("Collecting for %s\n", conf.Hostname);
  return {};
}

MonitorHooks APM::monitorHooks() {
  MonitorHooks hooks;
  hooks.Sender = sender_.get();
  MonitorInbox* inbox = inbox_.get();
  HttpSender* sender = sender_.get();
  ConfigQueue configIn = [inbox](std::shared_ptr<const ConfigResponse> answer) {
    inbox->push<kConfigIn>(std::move(answer));
  };
  hooks.Submit = [this, sender, configIn](std::unique_ptr<AggregatedMeasurementsMap> payload, bool applyAnswer) {
    if (!applyAnswer) {
      // The shutdown flush: sent from the calling thread, answer not applied.
      runGuarded("submitAggregations", [&] { submitAggregations(*sender, std::move(payload), {}); });
      return;
    }
    auto owned = std::make_shared<std::unique_ptr<AggregatedMeasurementsMap>>(std::move(payload));
    size_t dropped = intervals_.post([sender, configIn, owned] {
      faultPoint(FaultSite::kSubmission);
      submitAggregations(*sender, std::move(*owned), configIn);
    });
    if (dropped > 0) {
      add(debugInfo.SubmissionsDropped, static_cast<uint32_t>(dropped));
      logLine("Dropped the oldest waiting interval: %d submissions still running, %d waiting", intervals_.running(),
              intervals_.waiting());
    }
  };
  hooks.SubmitProfile = [this, sender](std::unique_ptr<Profile> profile) {
    auto owned = std::make_shared<std::unique_ptr<Profile>>(std::move(profile));
    size_t dropped = uploads_.post([sender, owned] { submitProfile(*sender, std::move(*owned)); });
    add(debugInfo.SubmissionsDropped, static_cast<uint32_t>(dropped));
  };
  hooks.Publish = [this](std::shared_ptr<const ApplicationSmallMap> snapshot) {
    if (listener_) listener_->publish(std::move(snapshot));
  };
  hooks.ClaimPartnerApiKeys = [this](std::vector<std::string> apiKeys) {
    // A failed claim was logged by the sender and is tried again after the
    // next configuration answer.
    // A claim still waiting is replaced: the newer one carries the newer keys.
    claims_.post([this, apiKeys] { (void)claimPartnerApiKeys(apiKeys, Keys); });
  };
  return hooks;
}

Status APM::run() {
  if (auto s = init(userAgent()); !s) return s;
  inbox_ = std::make_unique<MonitorInbox>();
  auto listener = SocketListener::create(conf.BindAddr);
  if (!listener) return Unexpected(listener.error());
  listener_ = std::move(*listener);

  TimeSource* clock = &systemClock();
  if (TestSettings.FirstTickSeconds > 0) {
    monitorClock_ = std::make_unique<FirstTickClock>(TestSettings.FirstTickSeconds);
    clock = monitorClock_.get();
  }
  monitor_ = std::make_unique<Monitor>(*inbox_, apps_, Keys, phpInfo_, PlatformOs, *clock, monitorHooks());
  monitorThread_ = std::thread([this] {
    setThreadName("monitor");
    monitorThreadId_ = std::this_thread::get_id();
    runGuarded("monitor", [this] { monitor_->run(); });
  });

  MonitorInbox* inbox = inbox_.get();
  IntakeHandlers handlers;
  handlers.Phpinfo = [inbox](PhpinfoPayload p) { inbox->push<kPhpinfoIn>(std::move(p)); };
  handlers.Trace = traceHandler(*inbox);
  handlers.TraceInline = inlineTraceHandler(*inbox);
  handlers.TraceInEnvelope = traceInEnvelopeHandler(*inbox);
  handlers.Tracepoints = [](const SocketMessage& msg, const SmallMapPtr& snapshot) {
    return handleTracepointRequest(msg.Payload, snapshot.get());
  };
  ListenerOptions options;
  options.UseConnectionPool = conf.UseConnectionPool;
  options.Workers = workerCount(usableCpus());
  listener_->start(std::move(handlers), options);
  return {};
}

void APM::shutdown(bool submitData) {
  logMsg(3, "Closing listener");
  if (listener_) {
    if (auto s = listener_->close(); !s) logMsg(3, "Could not clean up listener: %s\n", s.error());
  }
  if (!submitData || !inbox_ || !monitor_) return;
  bool onMonitor = std::this_thread::get_id() == monitorThreadId_.load();
  // What was received is still being read or decoded: let the intake finish
  // it into the inbox (bounded, so that a stuck client or a dead monitor
  // cannot hold up the end), and the flush carries it.
  if (listener_ && !onMonitor && !listener_->drain(kDrainLimit))
    logMsg(3, "Intake not drained within %d seconds", kDrainLimit.count());
  logMsg(3, "Flushing remaining data to backend");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (onMonitor) {
    // The monitor itself faulted: it cannot take the request, and nothing
    // changes its registry any more. The flush reads it from a helper
    // thread, so that a hung backend cannot hold up the end of the process.
    spawn("flush", [this, done] { monitor_->handleFlush(FlushRequest{done}, false); });
  } else if (!inbox_->push<kFlushIn>(FlushRequest{done})) {
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  if (finished.wait_for(kFlushDeadline) != std::future_status::ready) {
    logMsg(3, "Flushing remaining data to backend did not finish within %d seconds", kFlushDeadline.count());
    return;
  }
  sendWaitingIntervals(started + kWaitingIntervalsDeadline);
}

bool APM::stop(std::chrono::steady_clock::time_point deadline) {
  if (inbox_) inbox_->close();
  if (monitorThread_.joinable()) monitorThread_.join();
  // Joins the I/O thread and the workers; their pushes into the closed inbox
  // fail and drop what they carried.
  listener_.reset();
  for (TaskLane* lane : {&intervals_, &uploads_, &claims_}) {
    if (!lane->waitIdle(deadline)) return false;
  }
  // Stops the retry timer; requests still buffered are answered.
  gl::sender = nullptr;
  sender_.reset();
  return true;
}

void APM::sendWaitingIntervals(std::chrono::steady_clock::time_point deadline) {
  auto waiting = std::make_shared<std::deque<TaskLane::Task>>(intervals_.takeWaiting());
  if (waiting->empty()) return;
  logMsg(3, "Sending %d intervals that waited for earlier submissions", waiting->size());
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn("submitAggregations", [waiting, done] {
    for (auto& task : *waiting) task();
    done->set_value();
  });
  if (finished.wait_until(deadline) != std::future_status::ready)
    logMsg(3, "Sending the waiting intervals did not finish in time");
}

}  // namespace gl
