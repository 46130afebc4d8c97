// gloameryd: command line, start-up, signals and shutdown.
//
// The main thread parses the options into `conf`, opens the log, creates
// the daemon object and runs it, then only waits for SIGINT or SIGTERM.
// shutdown runs on a thread of its own under a 10-second deadline.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/recording.h"
#include "base/config.h"
#include "base/cpus.h"
#include "base/fault.h"
#include "base/log.h"
#include "base/vendor.h"
#include "daemon/apm.h"
#include "daemon/crash.h"
#include "daemon/startup.h"
#include "metrics/metrics.h"
#include "profiling/profiling_server.h"
#include "util/text.h"

namespace {

using namespace gl;

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string toolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown compiler";
#endif
}

#if defined(GL_SANITIZER_BUILD)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// Ends the process. Release builds skip the destructors and exit handlers:
// nothing of the daemon's is left to save, and threads may still run.
// Sanitizer builds run the exit handlers (the leak checker among them); they
// come here only where no thread of the daemon runs yet.
[[noreturn]] void exitWith(int status) {
  std::fflush(stdout);
  if (kSanitizerBuild) std::exit(status);
  std::_Exit(status);
}

// Ends the process with the running threads left as they are (a shutdown
// that missed its deadline).
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// Waits for the first SIGINT or SIGTERM; gives its description.
const char* waitForSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}

// The shutdown on its own thread within 10 seconds; gives the exit status.
int shutdownWithDeadline() {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  std::thread([&] {
    runGuarded("shutdown", [] { apm->shutdown(true); });
    std::lock_guard lock(mu);
    finished = true;
    done.notify_all();
  }).detach();
  std::unique_lock lock(mu);
  if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) {
    // "to long" is the product's own wording; log watchers match it.
    logLine("Shutdown is taking to long, aborting.");
    return 1;
  }
  logLine("Finished shutting down, exiting.");
  return 0;
}

#if defined(GL_TEST_HOOKS)
// The test build of the daemon takes a few settings from the environment:
//   GLOAMERYD_TEST_FAULT="monitor:2" | "submitAggregations:1" | "monitor:1:segv"
//     a fault on the nth measurement the monitor records, or in the nth
//     submission thread (an exception, or an invalid memory access);
//   GLOAMERYD_TEST_RETRY="direct:1" | "proxy:2"
//     the retry settings of that mode with the retry interval in seconds;
//   GLOAMERYD_TEST_FIRST_TICK="1"
//     the monitor's first tick after that many seconds;
//   GLOAMERYD_TEST_LEAK="1"
//     64 bytes lost on purpose, which the sanitizer build's leak check
//     must report at exit.
void applyTestHooks(APM& daemon) {
  std::vector<std::string> fault = text::split(getEnv("GLOAMERYD_TEST_FAULT"), ":");
  if (fault.size() >= 2) {
    FaultSite site = fault[0] == "monitor" ? FaultSite::kMonitor : FaultSite::kSubmission;
    injectFault(site, std::atoi(fault[1].c_str()), fault.size() > 2 && fault[2] == "segv");
  }
  std::vector<std::string> retry = text::split(getEnv("GLOAMERYD_TEST_RETRY"), ":");
  if (retry.size() == 2) {
    HttpRetryConfig config = retry[0] == "direct" ? HttpRetryConfig::direct() : HttpRetryConfig::proxy();
    config.RetryIntervalSeconds = static_cast<uint32_t>(std::atoi(retry[1].c_str()));
    daemon.TestSettings.RetryConfig = config;
  }
  if (std::string tick = getEnv("GLOAMERYD_TEST_FIRST_TICK"); !tick.empty())
    daemon.TestSettings.FirstTickSeconds = std::atoi(tick.c_str());
  if (getEnv("GLOAMERYD_TEST_LEAK") == "1") {
    [[maybe_unused]] static char* volatile lost;
    lost = new char[64];
    lost = nullptr;
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by the main thread alone: block them before any other
  // thread exists so every thread inherits the mask. Broken connections
  // must never end the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Faults anywhere from here on are reported; start-up runs as "daemon".
  installFaultHandlers();
  RecoverPanic guard("daemon");
  setFaultHooks({[](bool flush) {
                   if (apm) apm->shutdown(flush);
                 },
                 [](const Fault& fault, const std::string& msg) {
                   sendCrashReport(gl::sender, fault, msg, apm ? apm->Keys.apiKeys() : std::vector<std::string>{});
                 }});

  const int cpus = usableCpus();
  logLine("Using %d of %d processors of this host", cpus, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

  CommandLine cli;
  FlagSet flags("gloameryd");
  declareOptions(flags, cli, cpus);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.parse(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().text().c_str(), flags.usage().c_str());
    exitWith(2);
  }
  if (parsed->HelpAsked) {
    std::fputs(flags.usage().c_str(), stdout);
    exitWith(0);
  }
  Config& c = cli.Settings;
  applyVerbosity(c);
  conf = c;  // logMsg reads the verbosity from here during start-up

  // The service-level metrics export; an unusable address ends start-up.
  auto metrics = createMetrics(cli.Statsd, cli.Dogstatsd);
  if (!metrics) {
    logLine("%s", metrics.error());
    exitWith(1);
  }
  setCurrentMetrics(std::move(*metrics));
  if (!cli.Statsd.empty() || !cli.Dogstatsd.empty())
    setServiceMetricsSink([](const Measurement& m, const Application& app) { currentMetrics().record(m, app); });

  c.Environment = deriveEnvironment(c, getEnv, vendor::kSpecialPartnerClaimKey);

  if (!c.LogFile.empty()) {
    if (auto s = openLogFile(c.LogFile); !s) {
      logLine("%s", s.error());
      exitWith(1);
    }
  }
  if (upgradeToHttps(c.ProfilerAddr)) {
    logLine(
        "[warning] Gloamery backend or proxy can only be reached via HTTPS/TLS, auto-upgrading %s to https://",
        "http://" + c.ProfilerAddr.substr(8));
  }
  if (cli.Version) {
    std::printf("%s\n", c.ProfilerDaemonVersion.c_str());
    if (c.Debug) std::printf("%s\n", toolchainVersion().c_str());
    exitWith(0);
  }
  // The live-profiling server binds no socket before "-version" has had its
  // say. It was asked for: when 127.0.0.1:4000 is taken, start-up ends with
  // the reason rather than running on without it.
  if (cli.EnableProfiler) {
    if (auto s = profiling::startDaemonProfilingServer(); !s) {
      logLine("%s", s.error());
      exitWith(1);
    }
  }
  logLine("Starting up daemon (version %s)", c.ProfilerDaemonVersion);
  logLine("Sending to %s\n", c.ProfilerAddr);
  if (c.ForceCliSapiService) logLine("Deprecation: Using deprecated option --force-cli-sapi-service. This is discouraged.");
  if (std::string line = metricsStartupLine(cli.Statsd, cli.Dogstatsd); !line.empty()) logLine("%s", line);
  for (const std::string& line : settingNotes(c)) logLine("%s", line);

  APM& daemon = APM::create(c);
#if defined(GL_TEST_HOOKS)
  applyTestHooks(daemon);
#endif
  if (auto s = daemon.run(); !s) {
    logLine("%s", s.error());
    exitWith(1);
  }

  const char* description = waitForSignal(signals);
  logLine("Caught signal: '%s'. Shutting down...", description);
  // Further signals stay blocked and are ignored while shutting down.
  const int status = shutdownWithDeadline();
  // Sanitizer builds stop every thread and return, so that the leak checker
  // runs at exit. Release builds end at once (what the stop would cost is in
  // bench/README.md); so does a shutdown that left a thread stuck.
  if (status == 0 && kSanitizerBuild && daemon.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
    return 0;
  exitNow(status);
}
