// How the socket intake works. create() binds the Unix socket (created
// world-writable, with the process's file-creation mask set aside only for
// the bind) or the TCP address; start() runs one Asio I/O thread that
// accepts connections. Each Connection reads in chunks, feeding the bytes
// to a JSON value-end scanner, until its first value is complete, the
// envelope limit is passed, the peer closes or 30 idle seconds pass; bad
// input is counted as a decode or socket failure and closes the
// connection. A complete value is decoded as the envelope and dispatched:
// version probes and tracepoint queries are answered on the I/O thread
// from the current configuration snapshot, "t2" traces and runtime
// descriptions go to the worker pool, old message kinds are dropped. The
// I/O thread never waits on the monitor's inbox; the workers do.
#include "intake/socket_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio.hpp>

#include "base/config.h"
#include "base/debug_info.h"
#include "base/fault.h"
#include "base/log.h"
#include "intake/address.h"
#include "util/json_scan.h"
#include "util/text.h"

namespace gl {

using Protocol = asio::generic::stream_protocol;

struct SocketListener::Impl {
  asio::io_context Io;
  asio::basic_socket_acceptor<Protocol> Acceptor{Io};
  std::string UnixPath;  // empty for TCP
  int TcpPort = 0;
  std::thread IoThread;
  std::unique_ptr<WorkerPool> Pool;
  IntakeHandlers Handlers;
  ListenerOptions Options;
  std::atomic<bool> Closed{false};
  SocketListener* Owner = nullptr;

  void accept();
  void dispatch(std::shared_ptr<class Connection> conn, SocketMessage msg);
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

}  // namespace

// One accepted connection: reads until the first JSON value is complete.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(SocketListener::Impl& l, Protocol::socket s)
      : listener_(l), socket_(std::move(s)), timer_(l.Io) {}

  void start() {
    armTimer();
    read();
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
    timer_.cancel();
    asio::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void armTimer() {
    timer_.expires_after(std::chrono::milliseconds(listener_.Options.IdleTimeoutMs));
    auto self = shared_from_this();
    timer_.async_wait([self](const asio::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      self->timedOut_ = true;
      asio::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void read() {
    static constexpr size_t kChunk = 64 * 1024;
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_.data() + old, kChunk),
                            [self, old](const asio::error_code& ec, size_t n) { self->onRead(ec, old, n); });
  }

  void onRead(const asio::error_code& ec, size_t old, size_t n) {
    buf_.resize(old + n);
    if (n > 0) {
      size_t end = scanner_.feed(std::string_view(buf_).substr(old, n));
      if (end != json::ValueEndScanner::kIncomplete) return complete(end);
      if (scanner_.failed()) return fail("invalid character looking for beginning of value", true);
      if (buf_.size() > listener_.Options.MaxEnvelopeBytes)
        return fail(sprintf("message exceeds %d bytes", listener_.Options.MaxEnvelopeBytes), true);
    }
    if (timedOut_) return fail("read timed out after 30s without data", false);
    if (ec == asio::error::eof) {
      size_t end = scanner_.finish();
      if (end != json::ValueEndScanner::kIncomplete) return complete(end);
      return fail(buf_.empty() ? "EOF" : "unexpected EOF", true);
    }
    if (ec) return fail(ec.message(), true);
    armTimer();
    read();
  }

  void complete(size_t end) {
    timer_.cancel();
    auto msg = decodeSocketMessage(std::string_view(buf_).substr(0, end));
    if (!msg) return fail(msg.error().Message, true);
    std::string().swap(buf_);  // the envelope is decoded; free the read buffer early
    listener_.dispatch(shared_from_this(), std::move(*msg));
  }

  void fail(const std::string& why, bool decodeFailure) {
    if (decodeFailure) {
      debugInfo.countDecodeFailure();
    } else {
      add(debugInfo.JsonSocketErrors);
      add(debugInfo.RecentJsonSocketErrors);
    }
    logMsg(3, "Error while receiving data from socket connection: %s", why);
    finish();
  }

  SocketListener::Impl& listener_;
  Protocol::socket socket_;
  asio::steady_timer timer_;
  std::string buf_;
  json::ValueEndScanner scanner_;
  bool timedOut_ = false;
};

void SocketListener::Impl::dispatch(std::shared_ptr<Connection> conn, SocketMessage msg) {
  logMsg(3, "Message received. Type: %s", msg.Type);
  SmallMapPtr snapshot = Owner->snapshot_.load();
  const std::string& type = msg.Type;
  if (type.empty()) {
    logLine(
        "WARNING: Incompatible Gloamery PHP Client and Daemon, update the Profiler PHP Client to the latest "
        "version.");
  } else if (type == "t2") {
    if (Handlers.Trace) {
      auto shared = std::make_shared<SocketMessage>(std::move(msg));
      auto trace = Handlers.Trace;
      handleRequestTask(Pool.get(), [trace, shared, snapshot] { trace(*shared, snapshot); });
    }
  } else if (type == "php") {
    auto decoded = decodePhpinfoPayload(msg.Payload);
    auto phpinfo = Handlers.Phpinfo;
    if (decoded) {
      auto payload = std::make_shared<PhpinfoPayload>(std::move(*decoded));
      handleRequestTask(Pool.get(), [phpinfo, payload] { handlePhpInfoRequest(nullptr, phpinfo, std::move(*payload)); });
    } else {
      auto err = std::make_shared<Error>(decoded.error());
      handleRequestTask(Pool.get(), [phpinfo, err] { handlePhpInfoRequest(err.get(), phpinfo, {}); });
    }
  } else if (type == "tracepoints") {
    std::string reply = Handlers.Tracepoints ? Handlers.Tracepoints(msg, snapshot)
                                             : std::string(R"({"tracepoints":null,"callbacks":null})");
    return conn->answer(std::move(reply));
  } else if (type == "phpinfo") {
    return conn->answer("Yes, version " + conf.ProfilerDaemonVersion);
  } else if (type == "error" || type == "trace" || type == "profile") {
    // Message kinds of older extensions: accepted and dropped.
  } else {
    logMsg(3, "Unknown type '%s'", type);
  }
  conn->finish();
}

void SocketListener::Impl::accept() {
  Acceptor.async_accept([this](const asio::error_code& ec, Protocol::socket socket) {
    if (Closed.load()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors: wait a moment instead of spinning on accept.
      if (ec.value() == EMFILE || ec.value() == ENFILE) {
        auto timer = std::make_shared<asio::steady_timer>(Io, std::chrono::milliseconds(50));
        timer->async_wait([this, timer](const asio::error_code&) { accept(); });
        return;
      }
      accept();
      return;
    }
    debugInfo.HasSeenSocketTraffic.exchange(1);
    logMsg(3, "Accepting Socket connection");
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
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
  impl_->accept();
  impl_->IoThread = std::thread([this] {
    runGuarded("socketListener", [this] {
      // Keep running until the listener is closed and every connection done.
      impl_->Io.run();
    });
  });
}

Status SocketListener::close() {
  if (impl_->Closed.exchange(true)) return {};
  Status result;
  asio::post(impl_->Io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->Acceptor.close(ignored);
  });
  if (!impl_->IoThread.joinable()) {
    asio::error_code ignored;
    impl_->Acceptor.close(ignored);
  }
  if (!impl_->UnixPath.empty() && ::unlink(impl_->UnixPath.c_str()) != 0 && errno != ENOENT)
    result = fail("remove " + impl_->UnixPath + ": " + errnoText(errno));
  return result;
}

int SocketListener::boundPort() const { return impl_->TcpPort; }

void socketPayloadJsonError(const SocketMessage& message, const Error& error) {
  debugInfo.countDecodeFailure();
  if (!conf.Debug) return;
  if (conf.DevMode) {
    logMsg(3, "Failed to decode JSON payload for a trace request: %s %q", error, redactApiKeys(message.Payload));
  } else {
    logMsg(3, "Failed to decode JSON payload for a trace request: %s", error);
  }
}

void handlePhpInfoRequest(const Error* decodeError, const std::function<void(PhpinfoPayload)>& phpinfoIn,
                          PhpinfoPayload payload) {
  if (decodeError) {
    logMsg(3, "Error decoding phpinfo payload: %s", *decodeError);
    return;
  }
  add(debugInfo.PhpinfoRequests);
  int64_t pid = payload.ProcessId;
  std::string described;
  if (conf.VerbosityLevel >= 4) formatValue(described, payload, true);
  if (phpinfoIn) phpinfoIn(std::move(payload));
  logMsg(4, "Received phpinfo payload from process: %d %s", pid, described);
}

}  // namespace gl
