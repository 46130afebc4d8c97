#include "core/apm.h"

#include <unistd.h>

#include "core/cpus.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/vendor.h"
#include "intake/address.h"
#include "intake/socket_listener.h"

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

std::string systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string userAgent() {
  return std::string(vendor::kProductName) + " Profiler Daemon (cpp) " + conf.ProfilerDaemonVersion;
}

APM::APM(const Config& config) : platformOs(operatingSystem()) { conf = config; }

APM::~APM() = default;

APM& NewAPM(const Config& config) {
  static APM* instance = nullptr;
  if (!instance) instance = new APM(config);  // lives for the whole process
  apm = instance;
  return *instance;
}

Status APM::Init(const std::string& /*userAgent*/) {
  if (auto s = cleanupDeadSocket(conf.BindAddr); !s)
    return fail(sprintf("Could not clean up socket: %s\n", s.error()));
  if (conf.Hostname.empty()) conf.Hostname = systemHostname();
  if (auto s = openSenderLog(conf.LogFile); !s) return s;
  if (auto s = applyEnvironment(conf); !s) return s;
  logLine("Collecting for %s\n", conf.Hostname);
  return {};
}

Status APM::Run() {
  if (auto s = Init(userAgent()); !s) return s;
  auto listener = SocketListener::open(conf.BindAddr);
  if (!listener) return Unexpected(listener.error());
  listener_ = std::move(*listener);
  IntakeHandlers handlers;
  ListenerOptions options;
  options.useConnectionPool = conf.UseConnectionPool;
  options.workers = workerCount(usableCpus());
  listener_->start(std::move(handlers), options);
  return {};
}

void APM::Shutdown(bool submitData) {
  logMsg(3, "Closing listener");
  if (listener_) {
    if (auto s = listener_->close(); !s) logMsg(3, "Could not clean up listener: %s\n", s.error());
  }
  if (!submitData) return;
  logMsg(3, "Flushing remaining data to backend");
}

}  // namespace gl
