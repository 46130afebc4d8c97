// The StatsD/DogStatsD client behind `StatsdClient`: address parsing
// (UDP host:port, "unix://", "unixgram://"), the container id for DogStatsD
// origin detection, and the client thread that drains the bounded queue,
// sums counts, and writes whole lines as datagrams.

#include "metrics/statsd_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/debug_info.h"
#include "base/fault.h"
#include "util/printf.h"

namespace gl {
namespace {

constexpr uint16_t kDefaultPort = 8125;
// Datagram payloads: what fits an Ethernet frame for UDP; Unix sockets take
// more.
constexpr size_t kUdpPacketBytes = 1432;
constexpr size_t kUnixPacketBytes = 8192;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Characters that would end a name, a value or a tag early in the line
// protocol become "_".
void appendSafe(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f || c == '|' ? '_' : c;
  }
}

struct Value {
  bool timing = false;
  std::string name;
  std::string tags;
  int64_t value = 0;
};

}  // namespace

Result<StatsdAddress> parseStatsdAddress(std::string_view address) {
  StatsdAddress out;
  for (std::string_view scheme : {"unix://", "unixgram://"}) {
    if (!address.starts_with(scheme)) continue;
    out.unixSocket = true;
    out.path = std::string(address.substr(scheme.size()));
    if (out.path.empty()) return fail(sprintf("statsd address %q: no socket path", address));
    if (out.path.size() >= sizeof(sockaddr_un::sun_path))
      return fail(sprintf("statsd address %q: socket path too long", address));
    return out;
  }
  std::string_view host = address, port;
  if (address.starts_with("[")) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail(sprintf("statsd address %q: missing \"]\"", address));
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(sprintf("statsd address %q: unexpected text after \"]\"", address));
      port = rest.substr(1);
    }
  } else if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return fail(sprintf("statsd address %q: too many colons (an IPv6 address goes in brackets)", address));
  }
  if (host.empty() && address.find(':') == std::string_view::npos)
    return fail(sprintf("statsd address %q: no host", address));
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty() || address.ends_with(":")) {
    uint32_t p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return fail(sprintf("statsd address %q: port %q is not a number", address, port));
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port.empty() || p == 0 || p > 65535) return fail(sprintf("statsd address %q: invalid port %q", address, port));
    out.port = static_cast<uint16_t>(p);
  } else {
    out.port = kDefaultPort;
  }
  return out;
}

std::string containerIdFromCgroup(std::string_view cgroup) {
  // The id is the last run of exactly 64 hex digits on a line, as in
  // "0::/system.slice/docker-<id>.scope" or "12:memory:/kubepods/.../<id>".
  size_t run = 0;
  for (size_t i = 0; i <= cgroup.size(); ++i) {
    if (i < cgroup.size() && isHex(cgroup[i])) {
      ++run;
      continue;
    }
    if (run == 64) return std::string(cgroup.substr(i - 64, 64));
    run = 0;
  }
  return "";
}

struct StatsdClient::Impl {
  StatsdClientOptions options;
  int fd = -1;
  bool unixSocket = false;
  sockaddr_un unixAddr{};
  bool connected = false;
  size_t maxPacket = kUdpPacketBytes;
  std::string originTag;    // "dd.internal.entity_id:..." or ""
  std::string originField;  // "|c:<container id>" or ""
  std::string telemetryTags;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<Value> queue;
  std::thread thread;

  // Client thread only.
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  std::string packet;
  uint64_t metricsSent = 0, packetsSent = 0, packetsDropped = 0, bytesSent = 0, bytesDropped = 0;
  std::atomic<uint64_t> metricsDropped{0};
  uint64_t metricsDroppedReported = 0;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  void enqueue(Value v) {
    {
      std::lock_guard lock(mu);
      if (queue.size() < options.maxQueuedValues) {
        queue.push_back(std::move(v));
        return;
      }
    }
    metricsDropped.fetch_add(1, std::memory_order_relaxed);
    add(debugInfo.MetricsQueueFull);
  }

  void run() {
    RecoverPanic guard("statsdClient");
    using Clock = std::chrono::steady_clock;
    auto nextAggregation = Clock::now() + options.aggregationInterval;
    auto nextTelemetry = Clock::now() + options.telemetryInterval;
    std::vector<Value> batch;
    bool stop = false;
    while (!stop) {
      {
        std::unique_lock lock(mu);
        wake.wait_for(lock, options.flushInterval, [this] { return stopping; });
        batch.swap(queue);
        stop = stopping;
      }
      for (Value& v : batch) {
        if (v.timing) {
          appendLine(v.name, v.value, "ms", v.tags);
          ++metricsSent;
        } else {
          counts[{std::move(v.name), std::move(v.tags)}] += v.value;
        }
      }
      batch.clear();
      const auto now = Clock::now();
      if (stop || now >= nextAggregation) {
        for (const auto& [key, value] : counts) appendLine(key.first, value, "c", key.second);
        metricsSent += counts.size();
        counts.clear();
        nextAggregation = now + options.aggregationInterval;
      }
      if (options.telemetry && now >= nextTelemetry) {
        appendTelemetry();
        nextTelemetry = now + options.telemetryInterval;
      }
      sendPacket();
    }
  }

  void appendLine(std::string_view name, int64_t value, std::string_view type, std::string_view tags) {
    std::string line;
    appendSafe(line, name);
    line += sprintf(":%d|", value);
    line += type;
    if (!tags.empty() || !originTag.empty()) {
      line += "|#";
      appendSafe(line, tags);
      if (!tags.empty() && !originTag.empty()) line += ',';
      line += originTag;
    }
    line += originField;
    if (!packet.empty() && packet.size() + 1 + line.size() > maxPacket) sendPacket();
    if (!packet.empty()) packet += '\n';
    packet += line;
  }

  void appendTelemetry() {
    const uint64_t dropped = metricsDropped.load(std::memory_order_relaxed);
    size_t queued;
    {
      std::lock_guard lock(mu);
      queued = queue.size();
    }
    const std::pair<const char*, uint64_t> series[] = {
        {"metrics", metricsSent},       {"metrics_dropped", dropped - metricsDroppedReported},
        {"packets_sent", packetsSent},  {"packets_dropped", packetsDropped},
        {"bytes_sent", bytesSent},      {"bytes_dropped", bytesDropped},
    };
    for (const auto& [name, value] : series)
      appendLine(std::string("gloamery.statsd.client.") + name, static_cast<int64_t>(value), "c", telemetryTags);
    appendLine("gloamery.statsd.client.queued", static_cast<int64_t>(queued), "g", telemetryTags);
    metricsSent = packetsSent = packetsDropped = bytesSent = bytesDropped = 0;
    metricsDroppedReported = dropped;
  }

  void sendPacket() {
    if (packet.empty()) return;
    if (unixSocket && !connected)
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&unixAddr), sizeof unixAddr) == 0;
    const ssize_t n = (!unixSocket || connected) ? ::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) : -1;
    if (n == static_cast<ssize_t>(packet.size())) {
      ++packetsSent;
      bytesSent += packet.size();
    } else {
      ++packetsDropped;
      bytesDropped += packet.size();
      // A restarted server has a new socket: connect again next time.
      if (unixSocket && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT)) connected = false;
    }
    packet.clear();
  }
};

namespace {

Status openUdp(StatsdClient::Impl& im, const StatsdAddress& a) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(a.port);
  if (int rc = ::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(sprintf("statsd address: lookup %s: %s", a.host, gai_strerror(rc)));
  Status result = fail(sprintf("statsd address: no usable address for %s", a.host));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      im.fd = fd;
      result = {};
      break;
    }
    result = fail(sprintf("statsd address: connect %s:%d: %s", a.host, a.port, std::strerror(errno)));
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return result;
}

Status openUnix(StatsdClient::Impl& im, const StatsdAddress& a) {
  im.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (im.fd < 0) return fail(sprintf("statsd socket: %s", std::strerror(errno)));
  im.unixSocket = true;
  im.maxPacket = kUnixPacketBytes;
  im.unixAddr.sun_family = AF_UNIX;
  std::memcpy(im.unixAddr.sun_path, a.path.c_str(), a.path.size() + 1);
  // The server may start later: connected at the first send that finds it.
  return {};
}

void detectOrigin(StatsdClient::Impl& im) {
  if (const char* entity = std::getenv("DD_ENTITY_ID"); entity != nullptr && *entity != '\0') {
    appendSafe(im.originTag, std::string("dd.internal.entity_id:") + entity);
    for (char& c : im.originTag)
      if (c == ',') c = '_';
    return;
  }
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  if (std::string id = containerIdFromCgroup(text.str()); !id.empty()) im.originField = "|c:" + id;
}

}  // namespace

Result<std::unique_ptr<StatsdClient>> StatsdClient::create(std::string_view address,
                                                           const StatsdClientOptions& options) {
  auto parsed = parseStatsdAddress(address);
  if (!parsed) return Unexpected(parsed.error());
  auto im = std::make_unique<Impl>();
  im->options = options;
  if (auto opened = parsed->unixSocket ? openUnix(*im, *parsed) : openUdp(*im, *parsed); !opened)
    return Unexpected(opened.error());
  im->telemetryTags = std::string("client:gloameryd,client_transport:") + (parsed->unixSocket ? "uds" : "udp");
  if (options.originDetection) detectOrigin(*im);
  Impl* raw = im.get();
  im->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StatsdClient>(new StatsdClient(std::move(im)));
}

StatsdClient::StatsdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatsdClient::~StatsdClient() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void StatsdClient::timing(std::string_view name, std::string_view tags, int64_t milliseconds) {
  impl_->enqueue(Value{true, std::string(name), std::string(tags), milliseconds});
}

void StatsdClient::count(std::string_view name, std::string_view tags, int64_t value) {
  impl_->enqueue(Value{false, std::string(name), std::string(tags), value});
}

}  // namespace gl
