// The live-profiling HTTP server on cpp-httplib: the routes, the argument
// checks of the processor profile (one at a time), and the start/stop of the
// serving thread.

#include "profiling/profiling_server.h"

#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fault.h"
#include "base/log.h"
#include "profiling/cpu_profile.h"
#include "profiling/heap_report.h"
#include "profiling/thread_dump.h"

namespace gl::profiling {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 300;
// A profile holds its serving thread for its whole duration; the others
// answer the index, heap and thread dumps meanwhile. A diagnostics port
// needs no more.
constexpr size_t kServingThreads = 4;
// Sample buffer: processor time is counted over all threads, so a busy
// daemon gives up to 100 samples per second per processor. The buffer is
// capped (each slot holds a full stack); further samples are counted as
// dropped.
constexpr size_t kMaxSamples = 1 << 15;

constexpr char kIndex[] =
    "gloameryd live profiling\n"
    "\n"
    "/debug/pprof/                    this index\n"
    "/debug/pprof/profile?seconds=N   processor profile over N seconds (default 30, 1 to 300): folded stacks,\n"
    "                                 one line \"root;...;leaf count\" per stack, for flame graph tools\n"
    "/debug/pprof/heap                memory profile: allocator statistics and resident set size\n"
    "/debug/pprof/threads             stack dump of every thread\n";

// The "seconds" parameter: digits only, 1..300.
std::optional<int> parseSeconds(const httplib::Request& req) {
  if (!req.has_param("seconds")) return kDefaultSeconds;
  const std::string value = req.get_param_value("seconds");
  if (value.empty() || value.size() > 3 || !std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  const int seconds = std::stoi(value);
  if (seconds < 1 || seconds > kMaxSeconds) return std::nullopt;
  return seconds;
}

size_t sampleCapacity(int seconds) {
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min(kMaxSamples, static_cast<size_t>(seconds) * CpuProfile::kHz * cpus);
}

}  // namespace

struct ProfilingServer::Impl {
  std::string address;
  int port;
  httplib::Server http;
  std::thread serving;
  std::atomic<bool> listenEnded{false};

  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;

  void routes();
  void profile(const httplib::Request& req, httplib::Response& res);
  // Sleeps for the profile's duration; returns early on stop().
  void waitFor(std::chrono::seconds duration);
};

void ProfilingServer::Impl::routes() {
  http.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kIndex, kText); });
  http.Get("/debug/pprof/profile",
           [this](const httplib::Request& req, httplib::Response& res) { profile(req, res); });
  http.Get("/debug/pprof/heap",
           [](const httplib::Request&, httplib::Response& res) { res.set_content(heapReport(), kText); });
  http.Get("/debug/pprof/threads",
           [](const httplib::Request&, httplib::Response& res) { res.set_content(dumpThreads(), kText); });
  // Unknown paths get 404 with a short text. The error handler sees every
  // answer of 400 and above; those that carry a text (400, 409) keep it.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content("404 page not found\n", kText);
  });
}

void ProfilingServer::Impl::profile(const httplib::Request& req, httplib::Response& res) {
  const std::optional<int> seconds = parseSeconds(req);
  if (!seconds) {
    res.status = 400;
    res.set_content("invalid seconds: give a whole number from 1 to 300\n", kText);
    return;
  }
  CpuProfile::StartError error{};
  std::unique_ptr<CpuProfile> profile = CpuProfile::start(sampleCapacity(*seconds), &error);
  if (!profile) {
    if (error == CpuProfile::StartError::Busy) {
      res.status = 409;
      res.set_content("a processor profile is already running; try again when it has finished\n", kText);
    } else {
      res.status = 500;
      res.set_content("the processor profile could not be started\n", kText);
    }
    return;
  }
  waitFor(std::chrono::seconds(*seconds));
  res.set_content(profile->finish(), kText);
}

void ProfilingServer::Impl::waitFor(std::chrono::seconds duration) {
  std::unique_lock lock(mu);
  stopped.wait_for(lock, duration, [this] { return stopping; });
}

ProfilingServer::ProfilingServer(std::string address, int port) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->port = port;
}

ProfilingServer::~ProfilingServer() { stop(); }

bool ProfilingServer::start() {
  Impl& im = *impl_;
  if (im.serving.joinable()) return true;
  // Plain SO_REUSEADDR: cpp-httplib's default adds SO_REUSEPORT, which
  // would let a second process share the port instead of failing to bind.
  im.http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  im.http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  im.routes();
  if (im.port == 0) {
    const int bound = im.http.bind_to_any_port(im.address);
    if (bound <= 0) return false;
    im.port = bound;
  } else if (!im.http.bind_to_port(im.address, im.port)) {
    return false;
  }
  logLine("Starting profiling server on %s:%d", im.address, im.port);
  im.serving = std::thread([&im] {
    runGuarded("profiling server", [&im] { im.http.listen_after_bind(); });
    im.listenEnded = true;
  });
  return true;
}

void ProfilingServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
  }
  im.stopped.notify_all();
  if (!im.serving.joinable()) return;
  // httplib's stop() does nothing until the serving loop has begun.
  while (!im.http.is_running() && !im.listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  im.http.stop();
  im.serving.join();
}

int ProfilingServer::port() const { return impl_->port; }

void startDaemonProfilingServer() {
  // Never destroyed: the daemon ends with _Exit while the server may still
  // be answering a request, and nothing at exit has to wait for it.
  static ProfilingServer* server = new ProfilingServer("127.0.0.1", 4000);
  server->start();
}

}  // namespace gl::profiling
