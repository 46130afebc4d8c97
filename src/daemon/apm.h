// APM, the daemon object: exactly one exists (`apm`). run() opens the
// listener and starts the long-lived parts — the socket intake (I/O thread
// and worker pool) and the monitor loop — then returns; the main thread
// waits for a signal and calls shutdown(true).
//
//   socket -> intake -> workers -> inbox -> monitor -> submission tasks -> sender
//                                    ^                         |
//                                    +---- config answers -----+
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/key_lists.h"
#include "base/config.h"
#include "base/task_lane.h"
#include "daemon/monitor.h"
#include "env/phpinfo.h"
#include "transport/http_sender.h"
#include "util/error.h"

namespace gl {

class SocketListener;

// Settings only the test build of the daemon sets, so that end-to-end tests
// need not wait minutes.
struct DaemonTestSettings {
  // Replaces the retry settings of the proxy-mode decision.
  std::optional<HttpRetryConfig> RetryConfig;
  // The monitor's first tick after this many seconds instead of 10 to 59.
  int64_t FirstTickSeconds = 0;
};

class APM {
 public:
  // Stores the configuration as `conf`, creates the one daemon object and
  // makes it `apm`.
  static APM& create(const Config& config);

  explicit APM(const Config& config);
  ~APM();

  // Start-up steps that can fail: the socket path check (a live daemon or a
  // file that is no socket refused, a dead socket removed), host identity,
  // the sender's log, environment validation, the sender. The error text is the
  // line to log before exiting with status 1.
  Status init(const std::string& userAgent);

  // Init, then the listener and the long-lived threads. The error text is
  // the line to log before exiting with status 1.
  Status run();

  // Closes the listener and, with submitData, has the monitor flush the
  // current interval to the backend. Returns when it has been sent, or
  // after 10 seconds at most. Also the fault handler's shutdown: called on
  // the monitor's own thread, the flush runs on a helper thread.
  void shutdown(bool submitData);

  // After a finished shutdown: stops every thread the daemon started (the
  // monitor, the intake, the background submissions, the retry timer) so
  // that the process can end through main's return, where the sanitizer
  // builds check for leaks. False when a submission is still running at
  // `deadline` (a backend that does not answer); the process must then end
  // without running the destructors of what those threads use.
  bool stop(std::chrono::steady_clock::time_point deadline);

  std::string PlatformOs;
  KeyLists Keys;  // apiKeys and claimedApiKeys
  DaemonTestSettings TestSettings;

 private:
  MonitorHooks monitorHooks();

  // After the flush: the intervals still waiting in the lane, sent one after
  // another on a helper thread until `deadline`.
  void sendWaitingIntervals(std::chrono::steady_clock::time_point deadline);

  // Background submissions of each kind, bounded (see apm.cpp).
  TaskLane intervals_;
  TaskLane uploads_;
  TaskLane claims_;
  ApplicationMap apps_;
  PhpinfoMap phpInfo_;
  std::unique_ptr<HttpSender> sender_;
  std::unique_ptr<MonitorInbox> inbox_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<SocketListener> listener_;
  std::thread monitorThread_;
  std::atomic<std::thread::id> monitorThreadId_;
  std::unique_ptr<TimeSource> monitorClock_;
};

// The process-wide daemon object (null before APM::create).
extern APM* apm;

// The User-Agent of every backend request.
std::string userAgent();

}  // namespace gl
