// The socket intake: one I/O thread (Asio) accepts connections on a Unix or
// TCP listener, reads each connection until its first JSON value is
// complete (bytes after it are ignored), decodes the envelope and
// dispatches it:
//
//   "t2"          -> a task on the worker pool (trace handling)
//   "php"         -> decoded here, then a task on the pool (runtime description)
//   "tracepoints" -> answered here on the connection
//   "phpinfo"     -> "Yes, version <version>" written back here
//
// The I/O thread never blocks on a queue. A small trace is handled on the
// I/O thread itself when the monitor's inbox has room (no hand-off); the
// others go to the workers through a queue bounded in bytes: while it is
// full, connections are not read beyond their first few KiB (the clients
// wait), but accepting goes on and version probes and tracepoint queries
// are still answered. A read buffer grows with its message. A connection
// that stalls for 30 seconds without a byte, or has not sent its message
// after 60 seconds in all, is closed. Every connection is closed on every
// way out of its handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "env/phpinfo.h"
#include "intake/envelope.h"
#include "intake/worker_pool.h"
#include "util/error.h"

namespace gl {

struct ApplicationSmallMap;
using SmallMapPtr = std::shared_ptr<const ApplicationSmallMap>;

// What the intake hands decoded messages to.
struct IntakeHandlers {
  // Trace handling for a "t2" message; runs on a worker.
  std::function<void(const SocketMessage&, const SmallMapPtr&)> Trace;
  // Trace handling, on a worker, of a "t2" envelope that is not decoded
  // first: the first `size` bytes of `room` run from the payload's first
  // byte to the envelope's closing brace; the rest of `room` (the read
  // buffer behind the envelope, at least 64 bytes) may be overwritten.
  // Returns false, having done nothing, when that text is not a payload
  // followed by the brace alone; the envelope is then decoded and handled as
  // any other. Optional: without it every envelope is decoded before it is
  // handed on.
  std::function<bool(std::span<char> room, size_t size, const SmallMapPtr&)> TraceInEnvelope;
  // Trace handling of a small "t2" message on the I/O thread; it must not
  // wait. What it could not finish without waiting it gives back as a task
  // for a worker (empty when done). Optional.
  std::function<TaskExecutable(const SocketMessage&, const SmallMapPtr&)> TraceInline;
  // Takes a decoded runtime description into the monitor's queue (may
  // block while it is full); runs on a worker.
  std::function<void(PhpinfoPayload)> Phpinfo;
  // The answer to a "tracepoints" query; runs on the I/O thread.
  std::function<std::string(const SocketMessage&, const SmallMapPtr&)> Tracepoints;
};

struct ListenerOptions {
  bool UseConnectionPool = true;
  int Workers = 1;
  // A connection is closed when no byte arrives for this long.
  int IdleTimeoutMs = 30000;
  // ... and when its message is not complete after this long in all (time
  // spent waiting for room in the queue not counted).
  int ConnectionDeadlineMs = 60000;
  // Envelopes above this size are rejected as decode failures.
  size_t MaxEnvelopeBytes = 16u << 20;
  // The bytes of messages handed to the workers and not yet done; above it
  // the intake stops reading (back-pressure on the clients).
  size_t QueueBytes = 32u << 20;
  // Connections that may read beyond their first 4 KiB at the same time;
  // the others wait (each may hold a message up to maxEnvelopeBytes).
  int BigReaders = 4;
  // Payloads up to this size go to traceInline when it is set.
  size_t InlineTraceBytes = 4096;
};

// What the intake holds at a moment (for tests and statistics).
struct IntakeStats {
  size_t OpenConnections = 0;
  size_t BufferBytes = 0;  // read buffers of open connections (capacity)
  size_t QueuedBytes = 0;  // messages handed to the workers, not yet done
};

class SocketListener {
 public:
  // Opens the listener on the bind address. The error text is the exact
  // line to log before exiting with status 1.
  static Result<std::unique_ptr<SocketListener>> create(const std::string& bindAddr);
  ~SocketListener();

  // Starts the worker pool and the I/O thread.
  void start(IntakeHandlers handlers, ListenerOptions options);

  // The configuration snapshot handed to every later connection.
  void publish(SmallMapPtr snapshot) { snapshot_.store(std::move(snapshot)); }

  // Stops accepting and removes the Unix socket file while it is still the
  // one this listener created. Connections already being read are finished.
  // Safe to call more than once.
  Status close();

  // The TCP port actually bound (useful with port 0), else 0.
  int boundPort() const;

  // Closes, then waits up to `limit` until every open connection is done
  // and the workers have finished every task handed to them, so that the
  // monitor's inbox holds all that was received. False when the limit
  // passed first (clients still sending are then given up) or when called
  // on the I/O thread.
  bool drain(std::chrono::milliseconds limit);

  IntakeStats stats() const;

  struct Impl;

 private:
  explicit SocketListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<SmallMapPtr> snapshot_;
};

// Books a payload that cannot be decoded: counts it and, in debug mode, logs
// it (the raw payload only in development mode, with API keys anonymized).
void socketPayloadJsonError(const SocketMessage& message, const Error& error);

// Finishes a "php" message on a worker.
void handlePhpInfoRequest(const Error* decodeError, const std::function<void(PhpinfoPayload)>& phpinfoIn,
                          PhpinfoPayload payload);

}  // namespace gl
