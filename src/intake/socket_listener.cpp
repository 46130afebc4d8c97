// The socket intake's I/O thread. Each accepted connection (`Connection`)
// reads straight after accepting into a buffer that grows with the message,
// feeds the bytes to the value-end scanner, and once the first JSON value is
// complete either hands a trace envelope as the extension writes it to a
// worker undecoded (`Connection::handTrace`: the worker reads the payload
// where it stands) or decodes the envelope in place and dispatches it
// (`Impl::dispatch`):
// probes and tracepoint queries are answered on the connection, small traces
// are handled on this thread when the monitor's inbox has room, everything
// else goes to the worker pool through a queue bounded in bytes. While that
// queue is full, connections pause after their first few KiB and resume when
// a task finishes; accepting never stops. One sweep timer enforces the idle
// limit and the overall deadline of every connection being read.

#include "intake/socket_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <unordered_set>

#include <asio.hpp>

#include "base/config.h"
#include "base/debug_info.h"
#include "base/fault.h"
#include "base/log.h"
#include "intake/address.h"
#include "intake/read_buffer.h"
#include "util/json_scan.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace gl {

using Protocol = asio::generic::stream_protocol;

struct SocketListener::Impl {
  asio::io_context Io;
  asio::basic_socket_acceptor<Protocol> Acceptor{Io};
  std::string UnixPath;  // empty for TCP
  // The socket file this listener created; only that one is removed at
  // the end (none: the path is left alone).
  std::optional<FileIdentity> UnixIdentity;
  int TcpPort = 0;
  std::thread IoThread;
  std::thread::id IoThreadId;  // set before the thread runs
  std::promise<void> IoDone;
  std::future<void> IoFinished;
  std::unique_ptr<WorkerPool> Pool;
  IntakeHandlers Handlers;
  ListenerOptions Options;
  std::atomic<bool> Closed{false};
  SocketListener* Owner = nullptr;

  // Bytes of the messages handed to the workers and not yet finished.
  std::atomic<size_t> QueuedBytes{0};
  // A resume of the paused connections is posted and not yet run.
  std::atomic<bool> ResumePosted{false};
  // Connections waiting for room in the queue or for a place among the big
  // readers (I/O thread only), and whether there are any (read by workers).
  std::vector<std::shared_ptr<class Connection>> Paused;
  std::atomic<bool> HasPaused{false};
  // Keeps the I/O thread running while connections are paused (they have
  // no operation pending).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> PausedGuard;
  // Connections reading beyond kProbeBytes (I/O thread only): a message of
  // up to the envelope limit each, so few at a time.
  int BigReaders = 0;
  // Connections being read, checked against their time limits by one
  // sweep timer (I/O thread only).
  std::unordered_set<class Connection*> Reading;
  asio::steady_timer SweepTimer{Io};
  // A short wait before accepting again after a failure (out of
  // descriptors); a member, so that the listener's end cancels it with the
  // other operations.
  asio::steady_timer AcceptTimer{Io};
  bool Sweeping = false;
  std::atomic<size_t> OpenConnections{0};
  std::atomic<size_t> BufferBytes{0};

  void accept();
  void acceptBacklog();
  void startConnection(Protocol::socket socket);
  void dispatch(std::shared_ptr<class Connection> conn, SocketMessage msg);
  void handleOnWorker(Result<SocketMessage> msg, const SmallMapPtr& snapshot);
  SmallMapPtr snapshot() const { return Owner->snapshot_.load(); }
  bool full() const { return QueuedBytes.load(std::memory_order_relaxed) >= Options.QueueBytes; }
  // Runs a task on the pool with its bytes counted in the queue.
  void submit(size_t bytes, TaskExecutable task);
  void taskDone(size_t bytes);
  void resume();
  void startReading(class Connection* c);
  void sweep();
  // Resumes the paused connections soon (one post for many requests).
  void postResume() {
    if (!ResumePosted.exchange(true)) asio::post(Io, [this] { resume(); });
  }
};

namespace {

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Every connection may read this much even while the queue is full, so that
// version probes and tracepoint queries are answered whatever the load.
constexpr size_t kProbeBytes = 4096;
// The smallest read; a read takes what the socket holds, so a buffer grows
// with the message instead of being reserved up front.
constexpr size_t kMinRead = 1024;
// The JSON parser reads up to this far behind the end of its input.
constexpr size_t kPadding = 64;
// Envelopes larger than this are decoded on a worker instead of the I/O
// thread. Below it, decoding here is cheaper than the hand-off (a 35 KB
// envelope takes ~8 us); above it, one envelope would keep probes and new
// connections waiting.
constexpr size_t kDecodeOnWorkerBytes = 256 * 1024;
// Bytes one connection may read before the I/O thread turns to the others.
constexpr size_t kReadTurnBytes = 256 * 1024;
// Bytes a connection may read right after it is accepted, before the
// accepting goes on, and in all before it needs a place among the big
// readers: enough for any ordinary trace, which is then read without a
// wait. A connection waiting for its place holds this much at most (with a
// read turn here, 256 KiB, 100 big senders connecting at once held 20 MB
// and kept the probes behind them waiting).
constexpr size_t kFirstTurnBytes = 64 * 1024;
// Connections accepted from the backlog before the open ones get a turn.
constexpr int kAcceptBurst = 256;

}  // namespace

// One accepted connection: reads until the first JSON value is complete.
// It waits for the socket to be readable and then reads what the socket
// holds, so an idle connection holds no buffer. While the workers' queue is
// full it reads no further than kProbeBytes (back-pressure on the client)
// and keeps a complete trace until there is room.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(SocketListener::Impl& l, Protocol::socket s)
      : listener_(l), socket_(std::move(s)) {
    ++listener_.OpenConnections;
  }
  ~Connection() {
    listener_.Reading.erase(this);
    --listener_.OpenConnections;
    listener_.BufferBytes -= counted_;
  }

  void start() {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    auto now = std::chrono::steady_clock::now();
    lastByte_ = now;
    deadline_ = now + std::chrono::milliseconds(listener_.Options.ConnectionDeadlineMs);
    listener_.startReading(this);
    // The extension writes right after connecting: read at once, and wait
    // for the socket only when nothing is there yet (saves a wake-up of the
    // reactor per message).
    onReadable({}, kFirstTurnBytes);
  }

  // Writes an answer, then closes.
  void answer(std::string text) {
    auto self = shared_from_this();
    auto data = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*data), [self, data](const asio::error_code&, size_t) {
      self->finish();  // a write failure is ignored
    });
  }

  void finish() {
    listener_.Reading.erase(this);
    freeBuffer();
    releaseBigRead();
    asio::error_code ignored;
    socket_.close(ignored);  // the client reads the end of the stream
  }

  // A big message is handed on (or dropped): another may be read.
  void releaseBigRead() {
    if (!bigRead_) return;
    bigRead_ = false;
    --listener_.BigReaders;
    listener_.postResume();
  }

  // Holds a decoded trace until the queue has room again.
  void pauseWith(SocketMessage msg) {
    pending_ = std::move(msg);
    pauseForRoom();
  }

  // Room in the queue again: hands on the held trace or reads on.
  void resume() {
    paused_ = false;
    auto now = std::chrono::steady_clock::now();
    // Time spent waiting for the queue is not the client's.
    deadline_ += now - pausedAt_;
    lastByte_ = now;
    if (pending_) {
      SocketMessage msg = std::move(*pending_);
      pending_.reset();
      return listener_.dispatch(shared_from_this(), std::move(msg));
    }
    if (heldEnd_) {
      size_t end = std::exchange(heldEnd_, 0);
      size_t payloadAt = std::exchange(heldPayloadAt_, 0);
      return payloadAt ? handTrace(end, payloadAt) : decodeOnWorker(end);
    }
    listener_.startReading(this);
    waitReadable();
  }

  // Called by the sweep: gives up a connection past its idle limit or its
  // deadline (the pending wait ends with an error and reports it).
  void checkTime(std::chrono::steady_clock::time_point now) {
    auto idleEnd = lastByte_ + std::chrono::milliseconds(listener_.Options.IdleTimeoutMs);
    if (now < idleEnd && now < deadline_) return;
    timedOut_ = now >= deadline_ ? TimedOut::kDeadline : TimedOut::kIdle;
    asio::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  void pause() {
    paused_ = true;
    pausedAt_ = std::chrono::steady_clock::now();
    listener_.Reading.erase(this);
    listener_.Paused.push_back(shared_from_this());
    listener_.HasPaused = true;
    if (!listener_.PausedGuard) listener_.PausedGuard.emplace(listener_.Io.get_executor());
  }

  // Waits for room in the queue. A worker that emptied it enough between
  // the check of `full()` and `HasPaused` being set did not post a resume:
  // seeing the queue down to half here makes up for it.
  void pauseForRoom() {
    pause();
    if (listener_.QueuedBytes.load() <= listener_.Options.QueueBytes / 2) listener_.postResume();
  }

  void freeBuffer() {
    listener_.BufferBytes -= counted_;
    counted_ = 0;
    buf_.release();
  }

  void waitReadable() {
    auto self = shared_from_this();
    socket_.async_wait(Protocol::socket::wait_read, [self](const asio::error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(const asio::error_code& waitError, size_t turnBytes = kReadTurnBytes) {
    if (timedOut_ == TimedOut::kIdle) return fail("read timed out after 30s without data", false);
    if (timedOut_ == TimedOut::kDeadline)
      return fail(sprintf("message not complete after %ds", listener_.Options.ConnectionDeadlineMs / 1000), false);
    if (waitError) return fail(waitError.message(), true);
    const size_t limit = listener_.Options.MaxEnvelopeBytes;
    size_t turn = 0;  // bytes read in this call
    while (true) {
      bool full = listener_.full();
      if (full && buf_.size() >= kProbeBytes) return pauseForRoom();
      if (!bigRead_ && buf_.size() >= kProbeBytes) {
        // Reading on takes one of the few places for big messages; the
        // message keeps it until it is handed on, so that held messages
        // stay bounded too.
        if (listener_.BigReaders >= listener_.Options.BigReaders) return pause();
        bigRead_ = true;
        ++listener_.BigReaders;
      }
      asio::error_code ec;
      size_t old = buf_.size();
      // Asking the socket how much it holds costs a call; only worth it
      // once a message turns out bigger than the first read.
      size_t avail = old > 0 ? socket_.available(ec) : 0;
      // What the socket holds, at least what still fits the buffer.
      size_t room = buf_.capacity() > old + kPadding ? buf_.capacity() - old - kPadding : 0;
      size_t want = std::max(avail, room >= 64 ? room : kMinRead);
      // Beyond the envelope limit by one byte at most: enough to reject it.
      want = std::min(want, limit + 1 - std::min(limit, buf_.size()));
      if (full) want = std::min(want, kProbeBytes - buf_.size());
      // Without a big reader's place (so with less than kProbeBytes so far)
      // a connection reads no more than a first turn in all, whenever its
      // bytes come.
      if (!bigRead_) want = std::min(want, kFirstTurnBytes - buf_.size());
      want = std::min(want, turnBytes - turn);
      // Nothing allocated yet: the first bytes go to the stack, so that a
      // connection that sends nothing holds no buffer.
      char first[kMinRead];
      const bool onStack = counted_ == 0;
      size_t n = 0;
      if (onStack) {
        want = std::min(want, sizeof first);
        n = socket_.read_some(asio::buffer(first, want), ec);
        if (n > 0) {
          // More may follow when the read filled the array.
          buf_.reserve(n + kPadding + (n == want ? kMinRead : 0));
          buf_.assign(first, n);
        }
      } else {
        // Room for the parser's padding behind the bytes: the envelope is
        // then parsed in place.
        if (buf_.capacity() < old + want + kPadding)
          buf_.reserve(std::max(old + want + kPadding, 2 * buf_.capacity()));
        // Straight into the buffer's room.
        n = socket_.read_some(asio::buffer(buf_.data() + old, want), ec);
        buf_.setSize(old + n);
      }
      turn += n;
      if (buf_.capacity() != counted_ && (n > 0 || !onStack)) {
        listener_.BufferBytes += buf_.capacity() - counted_;
        counted_ = buf_.capacity();
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
      if (n > 0) {
        lastByte_ = std::chrono::steady_clock::now();
        size_t end = scanner_.feed(buf_.view().substr(old, n));
        if (end != json::ValueEndScanner::kIncomplete) return complete(end);
        if (scanner_.failed()) return fail("invalid character looking for beginning of value", true);
        if (buf_.size() > limit) return fail(sprintf("message exceeds %d bytes", limit), true);
        // Other connections get their turn: a fast sender of a big message
        // would otherwise keep this thread in the loop until its last byte
        // (tens of ms for 13 MB), and probes would wait.
        if (turn >= turnBytes) return waitReadable();
        continue;
      }
      if (ec == asio::error::eof) {
        size_t end = scanner_.finish();
        if (end != json::ValueEndScanner::kIncomplete) return complete(end);
        return fail(buf_.empty() ? "EOF" : "unexpected EOF", true);
      }
      return fail(ec ? ec.message() : "EOF", true);
    }
  }

  void complete(size_t end) {
    listener_.Reading.erase(this);
    if (listener_.Pool && listener_.Handlers.TraceInEnvelope && end > listener_.Options.InlineTraceBytes) {
      if (size_t at = traceEnvelopeHead(buf_.view().substr(0, end))) return handTrace(end, at);
    }
    if (end > kDecodeOnWorkerBytes && listener_.Pool) return decodeOnWorker(end);
    auto msg = decodeSocketMessage(buf_.view().substr(0, end), buf_.capacity());
    if (!msg) return fail(msg.error().Message, true);
    freeBuffer();  // the envelope is decoded; free the read buffer early
    listener_.dispatch(shared_from_this(), std::move(*msg));
  }

  // A trace envelope as the extension writes it goes to a worker without
  // being decoded here: the worker reads the payload where it stands in the
  // read buffer, so the envelope is parsed once and the payload is not
  // copied (before, this thread ran the JSON parser over the whole envelope
  // to find the payload's end and copied it out; the worker then indexed
  // it again). The connection is closed at once, as for any trace. Gain:
  // this thread's decode of a 35 KB trace envelope (274 k instructions,
  // ~9 us) becomes a look at its head (575 instructions; bench/intake,
  // BM_Envelope_InPlace vs BM_EnvelopeHead, callgrind), and the worker,
  // which indexed a copy of the payload, indexes it in the read buffer: 808 k
  // -> 771 k instructions (bench/trace, BM_DecodeParseCorpus/0 vs /2).
  void handTrace(size_t end, size_t payloadAt) {
    if (listener_.full()) {
      heldEnd_ = end;
      heldPayloadAt_ = payloadAt;
      return pauseForRoom();
    }
    logMsg(3, "Message received. Type: %s", "t2");
    auto raw = std::make_shared<ReadBuffer>(std::move(buf_));
    listener_.BufferBytes -= counted_;
    counted_ = 0;
    SocketListener::Impl* l = &listener_;
    listener_.submit(end, [l, raw, end, payloadAt, snapshot = listener_.snapshot()] {
      std::span<char> room(raw->data() + payloadAt, raw->capacity() - payloadAt);
      if (l->Handlers.TraceInEnvelope(room, end - payloadAt, snapshot)) return;
      l->handleOnWorker(decodeSocketMessage(raw->view().substr(0, end), raw->capacity()), snapshot);
    });
    finish();
  }

  // A big envelope is decoded by a worker, so that this thread goes on
  // accepting and answering probes while it is parsed (a 13 MB envelope
  // takes this thread ~20 ms). The read buffer moves to the task and counts
  // in the queue; the decoded message comes back here to be dispatched like
  // any other, and the connection keeps its place among the big readers
  // until then.
  void decodeOnWorker(size_t end) {
    if (listener_.full()) {
      heldEnd_ = end;
      return pauseForRoom();
    }
    auto raw = std::make_shared<ReadBuffer>(std::move(buf_));
    listener_.BufferBytes -= counted_;
    counted_ = 0;
    SocketListener::Impl* l = &listener_;
    // The work guard keeps the I/O thread running until the message is
    // back, also while the listener drains at shutdown.
    listener_.submit(end, [l, conn = shared_from_this(), raw, end,
                           work = asio::make_work_guard(listener_.Io)]() mutable {
      auto msg = decodeSocketMessage(raw->view().substr(0, end), raw->capacity());
      raw.reset();
      // The connection is only ever released on the I/O thread: it leaves
      // the listener's I/O-thread-only sets when it goes.
      asio::post(l->Io, [l, conn = std::move(conn), msg = std::move(msg)]() mutable {
        if (!msg) return conn->fail(msg.error().Message, true);
        l->dispatch(std::move(conn), std::move(*msg));
      });
    });
  }

  void fail(const std::string& why, bool decodeFailure) {
    if (decodeFailure) {
      debugInfo.countDecodeFailure();
    } else {
      add(debugInfo.JsonSocketErrors);
      add(debugInfo.RecentJsonSocketErrors);
    }
    logMsg(3, "Error while receiving data from socket connection: %s", text::cutForLog(why, text::kLogTextLimit));
    finish();
  }

  enum class TimedOut : uint8_t { kNo, kIdle, kDeadline };

  SocketListener::Impl& listener_;
  Protocol::socket socket_;
  ReadBuffer buf_;
  size_t counted_ = 0;  // buf_'s capacity as counted in BufferBytes
  json::ValueEndScanner scanner_;
  std::optional<SocketMessage> pending_;
  size_t heldEnd_ = 0;  // an envelope read whole, held until the queue has room
  size_t heldPayloadAt_ = 0;  // ... where its payload starts, when it goes on undecoded
  std::chrono::steady_clock::time_point lastByte_, deadline_, pausedAt_;
  TimedOut timedOut_ = TimedOut::kNo;
  bool paused_ = false;
  bool bigRead_ = false;
};

void SocketListener::Impl::startReading(Connection* c) {
  Reading.insert(c);
  if (Sweeping) return;
  Sweeping = true;
  sweep();
}

// One timer for all connections instead of one each: arming and cancelling
// a timer per connection cost a timer-queue update (and often a system
// call) per message. Gain, with the read right after accepting: the I/O
// thread's time per 1 KB message fell from 51 to 32 us (bench/README.md). It runs only while connections are being read, so
// that the I/O thread can end at shutdown.
void SocketListener::Impl::sweep() {
  if (Reading.empty()) {
    Sweeping = false;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // Copied: a connection given up leaves the set.
  std::vector<Connection*> nowReading(Reading.begin(), Reading.end());
  for (Connection* c : nowReading) c->checkTime(now);
  int period = std::clamp(std::min(Options.IdleTimeoutMs, Options.ConnectionDeadlineMs) / 4, 10, 1000);
  SweepTimer.expires_after(std::chrono::milliseconds(period));
  SweepTimer.async_wait([this](const asio::error_code& ec) {
    if (ec) {
      Sweeping = false;
      return;
    }
    sweep();
  });
}

void SocketListener::Impl::submit(size_t bytes, TaskExecutable task) {
  QueuedBytes += bytes;
  handleRequestTask(Pool.get(), [this, bytes, task = std::move(task)] {
    task();
    taskDone(bytes);
  });
}

void SocketListener::Impl::taskDone(size_t bytes) {
  size_t before = QueuedBytes.fetch_sub(bytes);
  // Resume the paused connections once the queue is down to half, with one
  // post for all of them. Without paused connections the I/O thread is not
  // woken: before, every finished trace woke it for nothing (an epoll_ctl
  // and a task switch per message, 4 % of the daemon's time at 1,000 full
  // traces/s; perf, bench/loadtest).
  if (before - bytes <= Options.QueueBytes / 2 && HasPaused.load()) postResume();
}

void SocketListener::Impl::resume() {
  ResumePosted = false;
  auto waiting = std::move(Paused);
  Paused.clear();
  for (auto& c : waiting) {
    if (full()) {
      Paused.push_back(std::move(c));  // still no room: keep it (and the order)
    } else {
      c->resume();
    }
  }
  if (Paused.empty()) {
    PausedGuard.reset();
    HasPaused = false;
  }
}

void SocketListener::Impl::dispatch(std::shared_ptr<Connection> conn, SocketMessage msg) {
  logMsg(3, "Message received. Type: %s", text::cutForLog(msg.Type));
  SmallMapPtr snapshot = Owner->snapshot_.load();
  const std::string& type = msg.Type;
  if ((type == "t2" || type == "php") && full()) return conn->pauseWith(std::move(msg));
  conn->releaseBigRead();
  if (type.empty()) {
    logLine(
        "WARNING: Incompatible Gloamery PHP Client and Daemon, update the Profiler PHP Client to the latest "
        "version.");
  } else if (type == "t2") {
    if (msg.Payload.size() <= Options.InlineTraceBytes && Handlers.TraceInline) {
      // A small trace is handled here: cheaper than waking a worker.
      if (TaskExecutable rest = Handlers.TraceInline(msg, snapshot)) submit(msg.Payload.size(), std::move(rest));
    } else if (Handlers.Trace) {
      auto shared = std::make_shared<SocketMessage>(std::move(msg));
      auto trace = Handlers.Trace;
      submit(shared->Payload.size(), [trace, shared, snapshot] { trace(*shared, snapshot); });
    }
  } else if (type == "php") {
    // Decoded on the worker too: a description can be as big as any
    // envelope.
    auto shared = std::make_shared<SocketMessage>(std::move(msg));
    auto phpinfo = Handlers.Phpinfo;
    submit(shared->Payload.size(), [phpinfo, shared] {
      auto decoded = decodePhpinfoPayload(shared->Payload);
      if (decoded) {
        handlePhpInfoRequest(nullptr, phpinfo, std::move(*decoded));
      } else {
        handlePhpInfoRequest(&decoded.error(), phpinfo, {});
      }
    });
  } else if (type == "tracepoints") {
    std::string reply = Handlers.Tracepoints ? Handlers.Tracepoints(msg, snapshot)
                                             : std::string(R"({"tracepoints":null,"callbacks":null})");
    return conn->answer(std::move(reply));
  } else if (type == "phpinfo") {
    return conn->answer("Yes, version " + conf.ProfilerDaemonVersion);
  } else if (type == "error" || type == "trace" || type == "profile") {
    // Message kinds of older extensions: accepted and dropped.
  } else {
    logMsg(3, "Unknown type '%s'", text::cutForLog(type));
  }
  conn->finish();
}

// An envelope handed on undecoded that its worker could not read as a
// trace in place: decoded here, with the failure counted and logged as on
// the I/O thread. A trace is handled as any other; another kind (only a
// repeated "type" key makes one) cannot be answered, its connection being
// closed, and is dropped.
void SocketListener::Impl::handleOnWorker(Result<SocketMessage> msg, const SmallMapPtr& snapshot) {
  if (!msg) {
    debugInfo.countDecodeFailure();
    logMsg(3, "Error while receiving data from socket connection: %s",
           text::cutForLog(msg.error().Message, text::kLogTextLimit));
    return;
  }
  if (msg->Type == "t2") {
    if (Handlers.Trace) Handlers.Trace(*msg, snapshot);
    return;
  }
  logMsg(3, "Dropped a message of type '%s' that began as a trace", text::cutForLog(msg->Type));
}

// Waits until connections are in the backlog, then takes them.
void SocketListener::Impl::accept() {
  Acceptor.async_wait(Protocol::socket::wait_read, [this](const asio::error_code& ec) {
    if (Closed.load() || ec == asio::error::operation_aborted) return;
    acceptBacklog();
  });
}

// Takes every connection in the backlog, up to kAcceptBurst before the
// connections already open get a turn. One accept per turn of the loop
// (the asynchronous accept) made a probe that connected behind a burst of
// big messages wait a turn of every big reader for each of them: 100
// envelopes of 13 MB connecting at once kept probes waiting 0.9 s
// (bench/flood). The backlog is taken until it is empty, as the readiness
// is only reported again for a new connection.
void SocketListener::Impl::acceptBacklog() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    if (Closed.load()) return;
    asio::error_code ec;
    Protocol::socket socket = Acceptor.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return accept();
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (ec == asio::error::connection_aborted) continue;  // gone before it was taken
    if (ec) {
      // Out of descriptors, or another failure: wait a moment instead of
      // spinning on accept.
      if (ec.value() != EMFILE && ec.value() != ENFILE)
        logMsg(3, "Accepting a socket connection failed: %s", ec.message());
      AcceptTimer.expires_after(std::chrono::milliseconds(50));
      AcceptTimer.async_wait([this](const asio::error_code& waitError) {
        if (!waitError && !Closed.load()) acceptBacklog();
      });
      return;
    }
    startConnection(std::move(socket));
  }
  asio::post(Io, [this] {
    if (!Closed.load()) acceptBacklog();
  });
}

void SocketListener::Impl::startConnection(Protocol::socket socket) {
  debugInfo.HasSeenSocketTraffic.exchange(1);
  logMsg(3, "Accepting Socket connection");
  std::make_shared<Connection>(*this, std::move(socket))->start();
}

SocketListener::SocketListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->Owner = this; }

SocketListener::~SocketListener() {
  (void)close();
  if (impl_->IoThread.joinable()) impl_->IoThread.join();
}

Result<std::unique_ptr<SocketListener>> SocketListener::create(const std::string& bindAddr) {
  auto impl = std::make_unique<Impl>();
  asio::error_code ec;
  if (isIpAddressAndPort(bindAddr)) {
    size_t colon = bindAddr.rfind(':');
    std::string host = bindAddr.substr(0, colon);
    std::string port = bindAddr.substr(colon + 1);
    if (!port.empty() && port[0] == '+') port.erase(0, 1);
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::endpoint ep;
    if (host.empty()) {
      // No host: every local address, IPv6 and IPv4 alike.
      char* end = nullptr;
      long n = std::strtol(port.c_str(), &end, 10);
      if (*end || n < 0 || n > 65535)
        return fail(sprintf("Listen to TCP address %s: %s", bindAddr, "invalid port " + port));
      ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<unsigned short>(n));
    } else {
      asio::ip::tcp::resolver resolver(impl->Io);
      auto results = resolver.resolve(host, port, asio::ip::resolver_base::passive, ec);
      if (ec || results.empty())
        return fail(sprintf("Listen to TCP address %s: %s", bindAddr, ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
    }
    Protocol::endpoint gep(ep);
    impl->Acceptor.open(gep.protocol(), ec);
    if (!ec) impl->Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) impl->Acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) impl->Acceptor.bind(gep, ec);
    if (!ec) impl->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(sprintf("Listen to TCP address %s: %s", bindAddr, ec.message()));
    impl->TcpPort = ep.port();
    if (impl->TcpPort == 0) {
      Protocol::endpoint local = impl->Acceptor.local_endpoint(ec);
      const auto* sa = reinterpret_cast<const sockaddr*>(local.data());
      if (sa->sa_family == AF_INET) impl->TcpPort = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
      if (sa->sa_family == AF_INET6) impl->TcpPort = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    }
    logLine("Listening for TCP connections on %s.", bindAddr);
  } else {
    // Every PHP process of the host must be able to connect, whatever the
    // daemon's own mask: create the socket as 0666.
    mode_t old = ::umask(0111);
    std::string dir = dirName(bindAddr);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      ::umask(old);
      return fail(sprintf("Cannot create socket, directory does not exist: %s",
                          "stat " + dir + ": " + errnoText(ENOENT)));
    }
    asio::local::stream_protocol::endpoint uep(bindAddr);
    Protocol::endpoint gep(uep);
    impl->Acceptor.open(gep.protocol(), ec);
    if (!ec) impl->Acceptor.bind(gep, ec);
    if (!ec) impl->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
    ::umask(old);
    if (ec) return fail(sprintf("Listen Unix Socket: %s", "listen unix " + bindAddr + ": " + ec.message()));
    impl->UnixPath = bindAddr;
    impl->UnixIdentity = socketFileIdentity(bindAddr);
    logLine("Listening for Unix Socket connections at %s.", bindAddr);
  }
  return std::unique_ptr<SocketListener>(new SocketListener(std::move(impl)));
}

void SocketListener::start(IntakeHandlers handlers, ListenerOptions options) {
  impl_->Handlers = std::move(handlers);
  impl_->Options = options;
  if (options.UseConnectionPool) {
    impl_->Pool = std::make_unique<WorkerPool>(options.Workers);
    logMsg(3, "Started request worker pool with %d workers", impl_->Pool->size());
  }
  // Accepting takes the backlog until it is empty: an accept must not wait
  // for a connection that is not there.
  asio::error_code ignored;
  impl_->Acceptor.non_blocking(true, ignored);
  impl_->accept();
  impl_->IoFinished = impl_->IoDone.get_future();
  impl_->IoThread = std::thread([this] {
    setThreadName("socketListener");
    runGuarded("socketListener", [this] {
      // Keep running until the listener is closed and every connection done.
      impl_->Io.run();
    });
    impl_->IoDone.set_value();
  });
  impl_->IoThreadId = impl_->IoThread.get_id();
}

Status SocketListener::close() {
  if (impl_->Closed.exchange(true)) return {};
  Status result;
  asio::post(impl_->Io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->Acceptor.close(ignored);
    impl->AcceptTimer.cancel();
  });
  if (!impl_->IoThread.joinable()) {
    asio::error_code ignored;
    impl_->Acceptor.close(ignored);
  }
  if (impl_->UnixIdentity) result = removeOwnSocket(impl_->UnixPath, *impl_->UnixIdentity);
  return result;
}

int SocketListener::boundPort() const { return impl_->TcpPort; }

bool SocketListener::drain(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  if (!impl_->IoThread.joinable() || std::this_thread::get_id() == impl_->IoThreadId) return false;
  (void)close();
  // The I/O thread ends once every open connection is done (paused ones
  // resume as the workers make room); a client that stalls is given up.
  bool done = impl_->IoFinished.wait_until(until) == std::future_status::ready;
  if (!done) impl_->Io.stop();
  impl_->IoThread.join();
  if (impl_->Pool && !impl_->Pool->waitIdle(until)) return false;
  return done;
}

IntakeStats SocketListener::stats() const {
  return {impl_->OpenConnections.load(), impl_->BufferBytes.load(), impl_->QueuedBytes.load()};
}

void socketPayloadJsonError(const SocketMessage& message, const Error& error) {
  debugInfo.countDecodeFailure();
  if (!conf.Debug) return;
  if (conf.DevMode) {
    logMsg(3, "Failed to decode JSON payload for a trace request: %s %q", text::cutForLog(error.Message, text::kLogTextLimit),
           text::cutForLog(redactApiKeys(message.Payload), text::kLogPayloadLimit));
  } else {
    logMsg(3, "Failed to decode JSON payload for a trace request: %s", text::cutForLog(error.Message, text::kLogTextLimit));
  }
}

void handlePhpInfoRequest(const Error* decodeError, const std::function<void(PhpinfoPayload)>& phpinfoIn,
                          PhpinfoPayload payload) {
  if (decodeError) {
    logMsg(3, "Error decoding phpinfo payload: %s", text::cutForLog(decodeError->Message, text::kLogTextLimit));
    return;
  }
  add(debugInfo.PhpinfoRequests);
  int64_t pid = payload.ProcessId;
  std::string described;
  if (conf.VerbosityLevel >= 4) formatValue(described, payload, true);
  if (phpinfoIn) phpinfoIn(std::move(payload));
  logMsg(4, "Received phpinfo payload from process: %d %s", pid, text::cutForLog(described, text::kLogPayloadLimit));
}

}  // namespace gl
