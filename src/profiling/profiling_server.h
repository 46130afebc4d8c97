// The live-profiling HTTP server (option "enable-profiler").
//
// It serves, on one loopback address and port:
//   GET /debug/pprof/                      plain-text index of the endpoints
//   GET /debug/pprof/profile?seconds=N     processor profile over N seconds
//                                          (default 30, 1..300) as folded stacks
//   GET /debug/pprof/heap                  allocator statistics
//   GET /debug/pprof/threads               stack dump of every thread
// and 404 for anything else. One processor profile runs at a time; a
// second request meanwhile gets 409.
//
// start() binds in the caller, so it can tell whether the port could be
// had; then it logs one line and serves on a thread of its own until
// stop(). When the address cannot be bound, start() gives false and logs
// nothing; the daemon's start-up says why and ends (the operator asked for
// the server).
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace gl::profiling {

class ProfilingServer {
 public:
  // `port` 0 binds any free port (see port()).
  ProfilingServer(std::string address, int port);
  ~ProfilingServer();  // stop()

  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  bool start();
  // Ends a running processor profile early, closes the listener and waits
  // for the serving thread.
  void stop();

  // The bound port once start() succeeded.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The daemon's server on 127.0.0.1:4000. It lives as long as the process;
// the daemon ends without stopping it. The error text (the port cannot be
// bound, usually because another process holds it) is the line to log
// before exiting with status 1.
Status startDaemonProfilingServer();

}  // namespace gl::profiling
