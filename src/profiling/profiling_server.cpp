// The live-profiling HTTP server on cpp-httplib: the routes, the argument
// checks of the processor profile (one at a time), and the start/stop of the
// serving thread.

#include "profiling/profiling_server.h"

#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
  std::string Address;
  int Port;
  httplib::Server Http;
  std::thread Serving;
  std::atomic<bool> ListenEnded{false};

  std::mutex Mutex;
  std::condition_variable Stopped;
  bool Stopping = false;

  void routes();
  void profile(const httplib::Request& req, httplib::Response& res);
  // Sleeps for the profile's duration; returns early on stop().
  void waitFor(std::chrono::seconds duration);
};

void ProfilingServer::Impl::routes() {
  Http.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kIndex, kText); });
  Http.Get("/debug/pprof/profile",
           [this](const httplib::Request& req, httplib::Response& res) { profile(req, res); });
  Http.Get("/debug/pprof/heap",
           [](const httplib::Request&, httplib::Response& res) { res.set_content(heapReport(), kText); });
  Http.Get("/debug/pprof/threads",
           [](const httplib::Request&, httplib::Response& res) { res.set_content(dumpThreads(), kText); });
  // Unknown paths get 404 with a short text. The error handler sees every
  // answer of 400 and above; those that carry a text (400, 409) keep it.
  Http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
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
  auto started = CpuProfile::create(sampleCapacity(*seconds));
  if (!started) {
    if (started.error() == CpuProfile::StartError::kBusy) {
      res.status = 409;
      res.set_content("a processor profile is already running; try again when it has finished\n", kText);
    } else {
      res.status = 500;
      res.set_content("the processor profile could not be started\n", kText);
    }
    return;
  }
  waitFor(std::chrono::seconds(*seconds));
  res.set_content((*started)->finish(), kText);
}

void ProfilingServer::Impl::waitFor(std::chrono::seconds duration) {
  std::unique_lock lock(Mutex);
  Stopped.wait_for(lock, duration, [this] { return Stopping; });
}

ProfilingServer::ProfilingServer(std::string address, int port) : impl_(std::make_unique<Impl>()) {
  impl_->Address = std::move(address);
  impl_->Port = port;
}

ProfilingServer::~ProfilingServer() { stop(); }

bool ProfilingServer::start() {
  Impl& im = *impl_;
  if (im.Serving.joinable()) return true;
  // Plain SO_REUSEADDR: cpp-httplib's default adds SO_REUSEPORT, which
  // would let a second process share the port instead of failing to bind.
  im.Http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  im.Http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  im.routes();
  if (im.Port == 0) {
    const int bound = im.Http.bind_to_any_port(im.Address);
    if (bound <= 0) return false;
    im.Port = bound;
  } else if (!im.Http.bind_to_port(im.Address, im.Port)) {
    return false;
  }
  logLine("Starting profiling server on %s:%d", im.Address, im.Port);
  im.Serving = std::thread([&im] {
    runGuarded("profiling server", [&im] { im.Http.listen_after_bind(); });
    im.ListenEnded = true;
  });
  return true;
}

void ProfilingServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.Mutex);
    im.Stopping = true;
  }
  im.Stopped.notify_all();
  if (!im.Serving.joinable()) return;
  // httplib's stop() does nothing until the serving loop has begun.
  while (!im.Http.is_running() && !im.ListenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  im.Http.stop();
  im.Serving.join();
}

int ProfilingServer::port() const { return impl_->Port; }

Status startDaemonProfilingServer() {
  constexpr std::string_view kAddress = "127.0.0.1";
  constexpr int kPort = 4000;
  // Never destroyed: the daemon ends with _Exit while the server may still
  // be answering a request, and nothing at exit has to wait for it.
  static ProfilingServer* server = new ProfilingServer(std::string(kAddress), kPort);
  errno = 0;
  if (server->start()) return {};
  const int err = errno;
  return fail(sprintf("Could not start the profiling server (-enable-profiler): cannot listen on %s:%d%s", kAddress,
                      kPort, err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
}

}  // namespace gl::profiling
