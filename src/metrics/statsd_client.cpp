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

// Lower case only, so an upper-case letter ends a run of digits in containerIdFromCgroup().
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Characters that would end a name, a value or a tag early in the line
// protocol become "_".
void appendSafe(std::string& out, std::string_view text) {
  for (char c : text) {
    // Compared as unsigned because char may be signed: UTF-8 bytes from 0x80 up would otherwise be
    // negative and count as control characters. A comma passes unchanged, since tag lists use it
    // as separator; whoever builds a single tag must replace it first.
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f || c == '|' ? '_' : c;
  }
}

// One call of timing() or count() on its way to the client thread. Value is milliseconds when
// Timing is set, else the amount to add to the count.
struct QueuedMetric {
  bool Timing = false;
  std::string Name;
  std::string Tags;
  int64_t Value = 0;
};

}  // namespace

// Tries the socket schemes first, because their own ":" would otherwise be taken for the one
// before a port.
Result<StatsdAddress> parseStatsdAddress(std::string_view address) {
  StatsdAddress out;
  for (std::string_view scheme : {"unix://", "unixgram://"}) {
    if (!address.starts_with(scheme)) continue;
    out.UnixSocket = true;
    out.Path = std::string(address.substr(scheme.size()));
    if (out.Path.empty()) return fail(sprintf("statsd address %q: no socket path", address));
    // Equality is refused too, because openUnix() also copies the terminating NUL into sun_path.
    if (out.Path.size() >= sizeof(sockaddr_un::sun_path))
      return fail(sprintf("statsd address %q: socket path too long", address));
    return out;
  }
  std::string_view host = address, port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:9125"
  // gives host "::1" and port "9125", while "[::1]" leaves the port empty and so gets the default.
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
    // The split is at the last colon, so one left in the host means an unbracketed IPv6 address or
    // a stray field. "::1" splits into ":" and "1" and is refused.
    if (host.find(':') != std::string_view::npos)
      return fail(sprintf("statsd address %q: too many colons (an IPv6 address goes in brackets)", address));
  }
  if (host.empty() && address.find(':') == std::string_view::npos)
    return fail(sprintf("statsd address %q: no host", address));
  out.Host = host.empty() ? "127.0.0.1" : std::string(host);
  // The ends_with test catches "host:", whose empty port would otherwise pass as a missing one and
  // get the default. It is rejected below instead.
  if (!port.empty() || address.ends_with(":")) {
    uint32_t p = 0;
    for (char c : port) {
      // Checking p before each further digit bounds it at 65535 * 10 + 9 = 655359, so a long digit
      // string cannot wrap the 32-bit value back into the valid range.
      if (c < '0' || c > '9' || p > 65535) return fail(sprintf("statsd address %q: port %q is not a number", address, port));
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port.empty() || p == 0 || p > 65535) return fail(sprintf("statsd address %q: invalid port %q", address, port));
    out.Port = static_cast<uint16_t>(p);
  } else {
    out.Port = kDefaultPort;
  }
  return out;
}

std::string containerIdFromCgroup(std::string_view cgroup) {
  // The id is the last run of exactly 64 hex digits on a line, as in
  // "0::/system.slice/docker-<id>.scope" or "12:memory:/kubepods/.../<id>".
  size_t run = 0;
  // Runs one step past the end, so that an id which finishes the text is still checked.
  for (size_t i = 0; i <= cgroup.size(); ++i) {
    if (i < cgroup.size() && isHex(cgroup[i])) {
      ++run;
      continue;
    }
    // Tested only when a run ends, so 65 or more digits never match by their first 64. The id
    // starts 64 characters before i, the position just after the run.
    if (run == 64) return std::string(cgroup.substr(i - 64, 64));
    run = 0;
  }
  return "";
}

// State shared by the callers and the client thread. Mutex guards Stopping and Queue. The options,
// socket and origin strings are set by create() before the thread starts, after which only that
// thread uses the socket, so they need no lock.
struct StatsdClient::Impl {
  StatsdClientOptions Options;
  int Fd = -1;
  bool UnixSocket = false;
  sockaddr_un UnixAddr{};
  bool Connected = false;
  size_t MaxPacket = kUdpPacketBytes;
  std::string OriginTag;    // "dd.internal.entity_id:..." or ""
  std::string OriginField;  // "|c:<container id>" or ""
  std::string TelemetryTags;

  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stopping = false;
  std::vector<QueuedMetric> Queue;
  std::thread Thread;

  // Client thread only.
  std::map<std::pair<std::string, std::string>, int64_t> Counts;
  std::string Packet;
  uint64_t MetricsSent = 0, PacketsSent = 0, PacketsDropped = 0, BytesSent = 0, BytesDropped = 0;
  std::atomic<uint64_t> MetricsDropped{0};
  uint64_t MetricsDroppedReported = 0;

  // Also closes the socket when create() gives up after opening one. In normal use ~StatsdClient
  // has joined the thread by now, so the descriptor is no longer in use.
  ~Impl() {
    if (Fd >= 0) ::close(Fd);
  }

  // Does not wake the client thread, which looks at the queue once per FlushInterval. When the
  // queue is full the new value is lost and the older ones stay.
  void enqueue(QueuedMetric v) {
    {
      std::lock_guard lock(Mutex);
      if (Queue.size() < Options.MaxQueuedValues) {
        Queue.push_back(std::move(v));
        return;
      }
    }
    // Atomic because this runs on callers' threads, outside the lock.
    MetricsDropped.fetch_add(1, std::memory_order_relaxed);
    add(debugInfo.MetricsQueueFull);
  }

  // Each round takes the whole queue, turns timings into lines, adds counts to their sums, writes
  // whatever is due and sends what is left in Packet.
  void run() {
    RecoverPanic guard("statsdClient");
    using Clock = std::chrono::steady_clock;
    auto nextAggregation = Clock::now() + Options.AggregationInterval;
    auto nextTelemetry = Clock::now() + Options.TelemetryInterval;
    std::vector<QueuedMetric> batch;
    bool stop = false;
    while (!stop) {
      {
        std::unique_lock lock(Mutex);
        // The predicate looks at Stopping only, so queued values do not end the wait early, but a
        // stop does.
        Wake.wait_for(lock, Options.FlushInterval, [this] { return Stopping; });
        // Swapping keeps the lock short however many values wait. The batch was cleared last
        // round, so callers get an empty vector back.
        batch.swap(Queue);
        // Read under the same lock as the swap, so values queued before Stopping was set are in
        // this last batch.
        stop = Stopping;
      }
      for (QueuedMetric& v : batch) {
        if (v.Timing) {
          appendLine(v.Name, v.Value, "ms", v.Tags);
          ++MetricsSent;
        } else {
          // Counts with equal name and tags merge: three requests of 1 within one interval leave
          // as a single line with ":3|c".
          Counts[{std::move(v.Name), std::move(v.Tags)}] += v.Value;
        }
      }
      batch.clear();
      const auto now = Clock::now();
      // A stop writes the sums at once, since no later round would. Telemetry below gets no such
      // exception.
      if (stop || now >= nextAggregation) {
        for (const auto& [key, value] : Counts) appendLine(key.first, value, "c", key.second);
        // Adds the number of lines written, not the number of count() calls merged into them.
        MetricsSent += Counts.size();
        Counts.clear();
        // Counted from now rather than from the missed deadline, so a late round is not followed
        // by a burst of catch-up rounds.
        nextAggregation = now + Options.AggregationInterval;
      }
      if (Options.Telemetry && now >= nextTelemetry) {
        appendTelemetry();
        nextTelemetry = now + Options.TelemetryInterval;
      }
      sendPacket();
    }
  }

  // Builds one line and adds it to Packet, sending the packet first if the line does not fit. With
  // a tag and a container id the line reads "name:5|ms|#k:v|c:<id>".
  void appendLine(std::string_view name, int64_t value, std::string_view type, std::string_view tags) {
    std::string line;
    appendSafe(line, name);
    line += sprintf(":%d|", value);
    line += type;
    if (!tags.empty() || !OriginTag.empty()) {
      line += "|#";
      appendSafe(line, tags);
      if (!tags.empty() && !OriginTag.empty()) line += ',';
      // Added as it is, because detectOrigin() has already replaced the unsafe characters.
      line += OriginTag;
    }
    line += OriginField;
    // The 1 is the newline between lines. With 1400 bytes in a UDP packet, a line of 31 makes 1432
    // and still fits, while one of 32 sends the packet first. A line longer than MaxPacket is not
    // split but becomes a packet of its own.
    if (!Packet.empty() && Packet.size() + 1 + line.size() > MaxPacket) sendPacket();
    if (!Packet.empty()) Packet += '\n';
    Packet += line;
  }

  void appendTelemetry() {
    // Read once and used for both the difference and the new mark, so drops that happen meanwhile
    // fall into the next report.
    const uint64_t dropped = MetricsDropped.load(std::memory_order_relaxed);
    size_t queued;
    {
      std::lock_guard lock(Mutex);
      queued = Queue.size();
    }
    // Copies the counters before any line is added, because appendLine() may send a packet and
    // change them halfway through the list.
    const std::pair<const char*, uint64_t> series[] = {
        {"metrics", MetricsSent},       {"metrics_dropped", dropped - MetricsDroppedReported},
        {"packets_sent", PacketsSent},  {"packets_dropped", PacketsDropped},
        {"bytes_sent", BytesSent},      {"bytes_dropped", BytesDropped},
    };
    for (const auto& [name, value] : series)
      appendLine(std::string("gloamery.statsd.client.") + name, static_cast<int64_t>(value), "c", TelemetryTags);
    appendLine("gloamery.statsd.client.queued", static_cast<int64_t>(queued), "g", TelemetryTags);
    MetricsSent = PacketsSent = PacketsDropped = BytesSent = BytesDropped = 0;
    // The total is never reset, as other threads add to it; only the mark moves. With 12 dropped
    // so far and 9 reported, this report said 3.
    MetricsDroppedReported = dropped;
  }

  // Makes one attempt per packet and never waits: MSG_DONTWAIT turns a full socket buffer into a
  // failure, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  void sendPacket() {
    if (Packet.empty()) return;
    if (UnixSocket && !Connected)
      Connected = ::connect(Fd, reinterpret_cast<const sockaddr*>(&UnixAddr), sizeof UnixAddr) == 0;
    // A Unix socket that is still not connected skips the send and takes the same path as a failed
    // one.
    const ssize_t n = (!UnixSocket || Connected) ? ::send(Fd, Packet.data(), Packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) : -1;
    if (n == static_cast<ssize_t>(Packet.size())) {
      ++PacketsSent;
      BytesSent += Packet.size();
    } else {
      ++PacketsDropped;
      BytesDropped += Packet.size();
      // A restarted server has a new socket: connect again next time.
      if (UnixSocket && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT)) Connected = false;
    }
    // Cleared after a failure too. Nothing is retried, so an absent server cannot make the packet
    // grow.
    Packet.clear();
  }
};

namespace {

// Takes the first resolved address whose socket connects. Connecting a UDP socket only fixes the
// peer and sends nothing, so success does not show that a server is listening.
Status openUdp(StatsdClient::Impl& im, const StatsdAddress& a) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(a.Port);
  if (int rc = ::getaddrinfo(a.Host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(sprintf("statsd address: lookup %s: %s", a.Host, gai_strerror(rc)));
  // Stands if no socket could be opened for any address; a failed connect replaces it with its own
  // error.
  Status result = fail(sprintf("statsd address: no usable address for %s", a.Host));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      im.Fd = fd;
      result = {};
      break;
    }
    result = fail(sprintf("statsd address: connect %s:%d: %s", a.Host, a.Port, std::strerror(errno)));
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return result;
}

Status openUnix(StatsdClient::Impl& im, const StatsdAddress& a) {
  // Stored in the Impl at once, so ~Impl closes it whatever happens later.
  im.Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (im.Fd < 0) return fail(sprintf("statsd socket: %s", std::strerror(errno)));
  im.UnixSocket = true;
  im.MaxPacket = kUnixPacketBytes;
  im.UnixAddr.sun_family = AF_UNIX;
  // Copies the NUL as well; parseStatsdAddress() has made sure that both fit.
  std::memcpy(im.UnixAddr.sun_path, a.Path.c_str(), a.Path.size() + 1);
  // The server may start later: connected at the first send that finds it.
  return {};
}

// Fills OriginTag or OriginField, never both: a non-empty DD_ENTITY_ID returns before the cgroup
// file is read.
void detectOrigin(StatsdClient::Impl& im) {
  if (const char* entity = std::getenv("DD_ENTITY_ID"); entity != nullptr && *entity != '\0') {
    appendSafe(im.OriginTag, std::string("dd.internal.entity_id:") + entity);
    for (char& c : im.OriginTag)
      if (c == ',') c = '_';
    return;
  }
  // A file that cannot be opened yields empty text, hence no id and no field.
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  if (std::string id = containerIdFromCgroup(text.str()); !id.empty()) im.OriginField = "|c:" + id;
}

}  // namespace

// The thread starts last, once the socket and all strings are in place. On an earlier error the
// Impl is destroyed without a thread to join.
Result<std::unique_ptr<StatsdClient>> StatsdClient::create(std::string_view address,
                                                           const StatsdClientOptions& options) {
  auto parsed = parseStatsdAddress(address);
  if (!parsed) return Unexpected(parsed.error());
  auto im = std::make_unique<Impl>();
  im->Options = options;
  if (auto opened = parsed->UnixSocket ? openUnix(*im, *parsed) : openUdp(*im, *parsed); !opened)
    return Unexpected(opened.error());
  im->TelemetryTags = std::string("client:gloameryd,client_transport:") + (parsed->UnixSocket ? "uds" : "udp");
  if (options.OriginDetection) detectOrigin(*im);
  // The Impl stays at the same heap address when its unique_ptr moves into the client, so the
  // thread's pointer remains valid until the destructor has joined it.
  Impl* raw = im.get();
  im->Thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StatsdClient>(new StatsdClient(std::move(im)));
}

StatsdClient::StatsdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatsdClient::~StatsdClient() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing
    // Stopping and going to sleep.
    std::lock_guard lock(impl_->Mutex);
    impl_->Stopping = true;
  }
  impl_->Wake.notify_all();
  // Must finish before impl_ is freed, because the thread works on it through a raw pointer.
  if (impl_->Thread.joinable()) impl_->Thread.join();
}

// Copies name and tags into the queue, so the views need to last only for the call.
void StatsdClient::timing(std::string_view name, std::string_view tags, int64_t milliseconds) {
  impl_->enqueue(QueuedMetric{true, std::string(name), std::string(tags), milliseconds});
}

void StatsdClient::count(std::string_view name, std::string_view tags, int64_t value) {
  impl_->enqueue(QueuedMetric{false, std::string(name), std::string(tags), value});
}

}  // namespace gl
