// How the daemon object puts the pieces together. init() runs the start-up
// steps that can fail (stale socket, host identity, the sender's log, the
// environment name, the sender). run() then creates the monitor's inbox,
// opens the listener, starts the monitor thread and starts the listener
// with its handlers: runtime descriptions go to the inbox, "t2" traces are
// decoded on a worker whose InboxSink pushes profiles, errors and
// measurements (waiting while a kind is full), and tracepoint queries are
// answered from the snapshot. The monitor reaches the outside only through
// its hooks, which start a guarded thread per submission, trace upload and
// partner claim, and publish snapshots to the listener. shutdown() closes
// the listener and has the monitor flush the open interval, waiting at most
// ten seconds.
#include "daemon/apm.h"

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
  void pushProfile(std::unique_ptr<Profile> p) override { inbox_.push<kProfileIn>(std::move(p)); }
  void pushError(std::unique_ptr<errors::Error> e) override { inbox_.push<kErrorIn>(std::move(e)); }
  void pushMeasurement(std::unique_ptr<Measurement> m) override { inbox_.push<kMeasurementIn>(std::move(m)); }
  void payloadDecodeFailed(std::string_view raw, const Error& error) override {
    socketPayloadJsonError(SocketMessage{std::string(type_), std::string(raw)}, error);
  }

 private:
  MonitorInbox& inbox_;
  std::string_view type_;
};

// Trace handling for "t2" messages, on a worker.
std::function<void(const SocketMessage&, const SmallMapPtr&)> traceHandler(MonitorInbox& inbox) {
  return [&inbox](const SocketMessage& msg, const SmallMapPtr& snapshot) {
    InboxSink sink(inbox, msg.Type);
    handleTraceV2Request(msg.Payload, sink, snapshot.get());
  };
}

}  // namespace

std::string userAgent() {
  return std::string(vendor::kProductName) + " Profiler Daemon (cpp) " + conf.ProfilerDaemonVersion;
}

APM::APM(const Config& config) : PlatformOs(operatingSystem()) { conf = config; }

APM::~APM() = default;

APM& APM::create(const Config& config) {
  static APM* instance = nullptr;
  if (!instance) instance = new APM(config);  // lives for the whole process
  apm = instance;
  return *instance;
}

Status APM::init(const std::string& agent) {
  if (auto s = cleanupDeadSocket(conf.BindAddr); !s)
    return fail(sprintf("Could not clean up socket: %s", s.error()));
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
  hooks.Submit = [sender, configIn](std::unique_ptr<AggregatedMeasurementsMap> payload, bool applyAnswer) {
    if (!applyAnswer) {
      // The shutdown flush: sent from the calling thread, answer not applied.
      runGuarded("submitAggregations", [&] { submitAggregations(*sender, std::move(payload), {}); });
      return;
    }
    auto owned = std::make_shared<std::unique_ptr<AggregatedMeasurementsMap>>(std::move(payload));
    spawn("submitAggregations", [sender, configIn, owned] {
      faultPoint(FaultSite::kSubmission);
      submitAggregations(*sender, std::move(*owned), configIn);
    });
  };
  hooks.SubmitProfile = [sender](std::unique_ptr<Profile> profile) {
    auto owned = std::make_shared<std::unique_ptr<Profile>>(std::move(profile));
    spawn("submitProfile", [sender, owned] { submitProfile(*sender, std::move(*owned)); });
  };
  hooks.Publish = [this](std::shared_ptr<const ApplicationSmallMap> snapshot) {
    if (listener_) listener_->publish(std::move(snapshot));
  };
  hooks.ClaimPartnerApiKeys = [this](std::vector<std::string> apiKeys) {
    // A failed claim was logged by the sender and is tried again after the
    // next configuration answer.
    spawn("claimPartnerApiKeys", [this, apiKeys] { (void)claimPartnerApiKeys(apiKeys, Keys); });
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
    monitorThreadId_ = std::this_thread::get_id();
    runGuarded("monitor", [this] { monitor_->run(); });
  });

  MonitorInbox* inbox = inbox_.get();
  IntakeHandlers handlers;
  handlers.Phpinfo = [inbox](PhpinfoPayload p) { inbox->push<kPhpinfoIn>(std::move(p)); };
  handlers.Trace = traceHandler(*inbox);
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
  logMsg(3, "Flushing remaining data to backend");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (std::this_thread::get_id() == monitorThreadId_.load()) {
    // The monitor itself faulted: it cannot take the request, and nothing
    // changes its registry any more. The flush reads it from a helper
    // thread, so that a hung backend cannot hold up the end of the process.
    spawn("flush", [this, done] { monitor_->handleFlush(FlushRequest{done}); });
  } else if (!inbox_->push<kFlushIn>(FlushRequest{done})) {
    return;
  }
  if (finished.wait_for(kFlushDeadline) != std::future_status::ready)
    logMsg(3, "Flushing remaining data to backend did not finish within %d seconds", kFlushDeadline.count());
}

}  // namespace gl
