// loadgen: drives the daemon's socket the way the PHP extension does — one
// connection per message, the message written, then the connection read
// until the daemon closes it — and reports throughput, latency and errors.
// With -null-server it is instead the floor every intake pays: the same
// transport, accept, read to the end of the first JSON value (the block
// scan), close.
//
// Load: -connections messages in flight at most, either at full speed (a
// new message as soon as one finishes) or at a fixed -rate, where message i
// is planned at start + i/rate and its latency counts from that planned
// time, so a server that falls behind shows it in the latency instead of
// slowing the load down. -threads splits the load over that many threads,
// each with its own epoll loop.
//
// Corpus: built in (-corpus measurement|full|php|tracepoints|mix, -variety
// distinct messages with -services, -transactions and -apps), or one
// message per file from -corpus-dir; -write-corpus writes the built-in one
// as such files.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netdb.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "intake/address.h"
#include "tracegen.h"
#include "util/flags.h"
#include "util/json_scan.h"

namespace {

namespace fs = std::filesystem;

// Times come from the monotonic clock, so setting the wall clock during a run cannot bend a
// latency or a deadline. Planned times, retries and timeouts use this same scale and can be
// compared directly.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Filled by the flag set in main, which also supplies the defaults. Zero has a meaning in two
// fields: Messages 0 runs for DurationS instead, and Rate 0 means full speed.
struct Args {
  std::string Address;
  int64_t Connections = 0, Messages = 0, DurationS = 0, Rate = 0, Threads = 0, TimeoutMs = 0;
  std::string Corpus, CorpusDir, WriteCorpus, LatencyLog;
  int64_t Variety = 0, Services = 0, Transactions = 0, Apps = 0, Idle = 0;
  bool NullServer = false, Kv = false;
};

// A resolved socket address, Unix or TCP.
struct Endpoint {
  // Large enough for an address of either family; Len tells how much of it connect and bind are to
  // read.
  sockaddr_storage Addr{};
  socklen_t Len = 0;
  int Family = AF_UNIX;
};

// Whatever is not an IP address with a port is taken as a Unix socket path. On failure it returns
// false with the reason in error, and ep is not to be used.
bool resolve(const std::string& address, Endpoint& ep, std::string& error) {
  if (!gl::isIpAddressAndPort(address)) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The test is >= and not > because the terminating zero needs a byte too: with Linux's
    // 108-byte sun_path the longest path is 107 characters.
    if (address.size() >= sizeof un.sun_path) {
      error = "socket path too long: " + address;
      return false;
    }
    std::memcpy(un.sun_path, address.c_str(), address.size() + 1);
    std::memcpy(&ep.Addr, &un, sizeof un);
    ep.Len = sizeof un;
    ep.Family = AF_UNIX;
    return true;
  }
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9000"
  // gives host "[::1]" and port "9000". The brackets then go, as getaddrinfo does not take them.
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address such as ":9000" means the loopback interface, for the client and for the null
  // server alike.
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    error = "cannot resolve " + address + ": " + gai_strerror(rc);
    return false;
  }
  // Only the first result is used; the copy lets the list be freed here.
  std::memcpy(&ep.Addr, res->ai_addr, res->ai_addrlen);
  ep.Len = res->ai_addrlen;
  ep.Family = res->ai_family;
  freeaddrinfo(res);
  return true;
}

// ---- corpus ----------------------------------------------------------------

std::string builtInMessage(const std::string& kind, uint32_t n, const Args& a) {
  // The message number picks the options. An unknown kind falls through to the empty string at the
  // end, which loadCorpus and main test for to report a bad corpus name.
  auto o = gl::tracegen::variedOptions(n, static_cast<int>(a.Services), static_cast<int>(a.Transactions),
                                       static_cast<int>(a.Apps));
  std::string k = kind;
  if (k == "mix") {
    // Most requests of a host are measured only; some carry a full trace,
    // a few are tracepoint queries and runtime descriptions.
    uint32_t r = (n * 2654435761u) >> 24 & 0xff;
    // r is the top byte of the wrapped product, so neighbouring numbers land far apart: n = 0, 1,
    // 2, 3 give 0, 158, 60 and 218, which is three measurements and one full trace. Of the 256
    // values, 180 choose measurement, 50 full, 15 tracepoints and 11 php, or about 70, 20, 6 and 4
    // percent.
    k = r < 180 ? "measurement" : r < 230 ? "full" : r < 245 ? "tracepoints" : "php";
  }
  if (k == "measurement") return gl::tracegen::envelope(gl::tracegen::measurementOnlyTrace(o));
  if (k == "full") return gl::tracegen::envelope(gl::tracegen::realisticTrace(o));
  if (k == "php") return gl::tracegen::envelope("php", gl::tracegen::phpDescription(o));
  if (k == "tracepoints") return gl::tracegen::envelope("tracepoints", gl::tracegen::tracepointQuery(o));
  if (k == "probe") return R"({"type":"phpinfo"})";
  return {};
}

// A corpus directory takes precedence over the built-in corpus. On success the corpus holds at
// least one message, which Client::begin relies on when it takes an index modulo the size.
bool loadCorpus(const Args& a, std::vector<std::string>& corpus, std::string& error) {
  if (!a.CorpusDir.empty()) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a.CorpusDir, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    if (ec) {
      error = "cannot read " + a.CorpusDir + ": " + ec.message();
      return false;
    }
    // Directory order is unspecified; sorting gives message i the same file in each run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      corpus.push_back(s.str());
    }
    if (corpus.empty()) error = "no files in " + a.CorpusDir;
    return !corpus.empty();
  }
  for (int64_t n = 0; n < a.Variety; ++n) corpus.push_back(builtInMessage(a.Corpus, static_cast<uint32_t>(n), a));
  // The kind is the same for the whole corpus, so an unknown one already shows as an empty first
  // message.
  if (corpus.empty() || corpus[0].empty()) {
    error = "unknown corpus " + a.Corpus + " (measurement, full, php, tracepoints, probe or mix)";
    return false;
  }
  return true;
}

// ---- client ----------------------------------------------------------------

struct Outcome {
  // A finished message raises exactly one of the first five counters, so Ok plus errors() is the
  // number of messages finished. Bytes counts the sent messages of the successful ones, not the
  // answers.
  uint64_t Ok = 0, ConnectErrors = 0, WriteErrors = 0, ReadErrors = 0, Timeouts = 0, Bytes = 0;
  std::vector<int64_t> Latencies;  // ns, successful messages
  std::vector<int64_t> Planned;    // ns, their planned send times, in the same order
  uint64_t errors() const { return ConnectErrors + WriteErrors + ReadErrors + Timeouts; }
};

// One epoll loop with its share of the load.
class Client {
 public:
  // The client takes corpus entries first, first + stride, and so on, so several clients can share
  // one corpus without sending the same sequence. A messages value of 0 makes deadlineNs the limit
  // instead, and a rate of 0 means full speed. The corpus is held by reference and must outlive
  // the client.
  Client(const Endpoint& ep, const std::vector<std::string>& corpus, size_t first, size_t stride, int64_t messages,
         int64_t deadlineNs, double rate, int connections, int64_t timeoutNs, int64_t startNs)
      : ep_(ep),
        corpus_(corpus),
        first_(first),
        stride_(stride),
        messages_(messages),
        deadline_(deadlineNs),
        intervalNs_(rate > 0 ? 1e9 / rate : 0),
        slots_(static_cast<size_t>(connections)),
        timeoutNs_(timeoutNs),
        start_(startNs) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    // Pushed from the highest index down, so that slot 0 is on top and is used first.
    for (size_t i = slots_.size(); i-- > 0;) free_.push_back(i);
    if (messages_ > 0) Out.Latencies.reserve(static_cast<size_t>(messages_));
  }
  ~Client() { close(epfd_); }

  void run();
  Outcome Out;

 private:
  // A message goes from Connecting to Writing to Reading and back to Idle. A connect that succeeds
  // at once skips Connecting, and one that meets a full listen queue waits in Retry and then
  // connects anew.
  enum class State { Idle, Connecting, Writing, Reading, Retry };
  struct Slot {
    int Fd = -1;
    State Step = State::Idle;
    // Points into the shared corpus, so starting a message copies nothing.
    const std::string* Msg = nullptr;
    size_t Written = 0;
    // Belongs to the current descriptor: it decides between adding and modifying, so it must go
    // back to false whenever that descriptor is closed.
    bool Watched = false;  // in the epoll set
    // Planned stays the same through retries, so time spent outside a full listen queue counts
    // towards latency and timeout.
    int64_t Planned = 0, RetryAt = 0;
  };

  // Counts messages begun, not finished: once it turns false, run() still waits for those in
  // flight.
  bool more(int64_t now) const { return messages_ > 0 ? started_ < messages_ : now < deadline_; }
  void begin(size_t slot, int64_t planned);
  void connectSlot(size_t slot);
  void writeSlot(size_t slot);
  void readSlot(size_t slot);
  // A null errorCounter means success; otherwise it points to the counter in Out to raise.
  void finish(size_t slot, uint64_t* errorCounter);
  void watch(size_t slot, uint32_t events);

  Endpoint ep_;
  const std::vector<std::string>& corpus_;
  size_t first_, stride_;
  int64_t messages_, deadline_;
  double intervalNs_;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
  int64_t timeoutNs_, start_;
  int epfd_ = -1;
  // Number of messages begun. It drives both the choice of the corpus entry and the planned time,
  // so it must rise exactly once per message and not again on a retry.
  int64_t started_ = 0;
  size_t inFlight_ = 0;
};

// Sets the events a slot waits for. The slot index travels in the event, which is how run() finds
// the slot again. No edge-triggered flag is set, so a condition that still holds is reported again
// by the next wait.
void Client::watch(size_t slot, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = slot;
  epoll_ctl(epfd_, slots_[slot].Watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, slots_[slot].Fd, &ev);
  slots_[slot].Watched = true;
}

void Client::begin(size_t slot, int64_t planned) {
  Slot& s = slots_[slot];
  // With first 1, stride 4 and a corpus of 6, the entries are 1, 5, 3 and then 1 again.
  s.Msg = &corpus_[(first_ + static_cast<size_t>(started_) * stride_) % corpus_.size()];
  s.Planned = planned;
  s.Written = 0;
  // Both counters rise before the connect, because connectSlot can run the message to its end at
  // once, and finish() then lowers inFlight_.
  ++started_;
  ++inFlight_;
  connectSlot(slot);
}

// Entered from begin() and again from the sweep for a slot in Retry; in both cases the slot holds
// no descriptor.
void Client::connectSlot(size_t slot) {
  Slot& s = slots_[slot];
  s.Fd = socket(ep_.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.Fd < 0) return finish(slot, &Out.ConnectErrors);
  if (ep_.Family != AF_UNIX) {
    int one = 1;
    // Without this the kernel may hold back the short last segment of a message until earlier data
    // is acknowledged, and that delay would count as server latency.
    setsockopt(s.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A Unix socket normally connects at once, so the write starts here without a trip through
  // epoll.
  if (connect(s.Fd, reinterpret_cast<const sockaddr*>(&ep_.Addr), ep_.Len) == 0) {
    s.Step = State::Writing;
    return writeSlot(slot);
  }
  // The usual TCP case: the socket becomes writable when the attempt ends, well or badly, and
  // run() then asks which it was.
  if (errno == EINPROGRESS) {
    s.Step = State::Connecting;
    return watch(slot, EPOLLOUT);
  }
  if (errno == EAGAIN) {
    // The listen queue is full: a blocking client would wait; try again shortly.
    close(s.Fd);
    s.Fd = -1;
    s.Watched = false;
    s.Step = State::Retry;
    // No earlier than 200 microseconds from now. Only the sweep in run() acts on this time, so the
    // retry comes with the first sweep after it.
    s.RetryAt = nowNs() + 200000;
    return;
  }
  finish(slot, &Out.ConnectErrors);
}

// Can be called any number of times for one message; Written remembers how far the earlier calls
// got.
void Client::writeSlot(size_t slot) {
  Slot& s = slots_[slot];
  s.Step = State::Writing;
  while (s.Written < s.Msg->size()) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return.
    // Otherwise SIGPIPE would end the whole process, where now just this message counts as a write
    // error.
    ssize_t n = send(s.Fd, s.Msg->data() + s.Written, s.Msg->size() - s.Written, MSG_NOSIGNAL);
    if (n > 0) {
      s.Written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return watch(slot, EPOLLOUT);
    return finish(slot, &Out.WriteErrors);
  }
  s.Step = State::Reading;
  // Waiting for EPOLLIN alone matters: an idle socket is nearly always writable, and a leftover
  // EPOLLOUT would wake the loop without pause. The sending side is not shut down, so the server
  // must find the end of the message by itself.
  watch(slot, EPOLLIN);
}

// The answer's bytes are dropped; what counts as success is the server closing the connection in
// an orderly way.
void Client::readSlot(size_t slot) {
  Slot& s = slots_[slot];
  char buf[4096];
  while (true) {
    ssize_t n = recv(s.Fd, buf, sizeof buf, 0);
    if (n > 0) continue;  // an answer (version, tracepoints): read to the end
    if (n == 0) return finish(slot, nullptr);
    if (errno == EINTR) continue;
    // Nothing more for now; the EPOLLIN watch stays in place and brings the slot back here.
    if (errno == EAGAIN) return;
    return finish(slot, &Out.ReadErrors);
  }
}

// The one way out for a message begun, whether it succeeded, failed or timed out. It closes the
// descriptor, records the outcome and frees the slot, so callers must not go on using the slot as
// the same message.
void Client::finish(size_t slot, uint64_t* errorCounter) {
  Slot& s = slots_[slot];
  if (s.Fd >= 0) close(s.Fd);  // closing also leaves the epoll set
  if (errorCounter) {
    ++*errorCounter;
  } else {
    ++Out.Ok;
    Out.Bytes += s.Msg->size();
    // Latency runs from the planned time. If a message planned at 100 ms could start only at 130
    // ms and was answered at 135 ms, it counts 35 ms and not 5.
    Out.Latencies.push_back(nowNs() - s.Planned);
    Out.Planned.push_back(s.Planned);
  }
  // Must come after the last use of Msg and Planned. It also sets the step to Idle, which makes
  // run() and the sweep pass over the slot until it is used again.
  s = Slot{};
  --inFlight_;
  free_.push_back(slot);
}

// Each round starts what is due, sleeps, handles events, and now and then sweeps the slots for
// retries and timeouts. It returns once nothing is in flight and nothing more may start.
void Client::run() {
  std::vector<epoll_event> events(256);
  int64_t lastSweep = nowNs();
  while (true) {
    int64_t now = nowNs();
    int64_t nextPlanned = -1;
    while (!free_.empty() && more(now)) {
      // Computed from the start for each message rather than added up, so rounding errors do not
      // build up. At 1000 messages per second the interval is 1000000 ns and message 5 is due 5 ms
      // after the start. A message that had to wait for a free slot keeps its planned time in the
      // past.
      int64_t planned = intervalNs_ > 0 ? start_ + static_cast<int64_t>(static_cast<double>(started_) * intervalNs_) : now;
      // Later messages are due later still, so the loop can stop here and sleep towards this one.
      if (planned > now) {
        nextPlanned = planned;
        break;
      }
      size_t slot = free_.back();
      free_.pop_back();
      begin(slot, planned);
    }
    if (inFlight_ == 0 && !more(nowNs())) break;
    // Sleep until the next planned message, an event, or the sweep.
    timespec timeout{0, 50 * 1000 * 1000};
    // The 50 ms cap lets the deadline and the sweep be looked at even when no event comes. With
    // all slots busy nextPlanned stays -1: the next message can start only after a slot is freed.
    if (nextPlanned > 0) {
      int64_t wait = std::max<int64_t>(0, nextPlanned - nowNs());
      if (wait < 50 * 1000 * 1000) timeout = {0, static_cast<long>(wait)};
    }
    // This call takes its timeout in nanoseconds; the whole milliseconds of epoll_wait would be
    // too coarse for high rates. On an error n is negative and the event loop below is skipped.
    int n = epoll_pwait2(epfd_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    for (int i = 0; i < n; ++i) {
      size_t slot = events[i].data.u64;
      Slot& s = slots_[slot];
      if (s.Step == State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the connect attempt has ended; SO_ERROR tells whether it
        // failed.
        getsockopt(s.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          finish(slot, &Out.ConnectErrors);
          continue;
        }
        writeSlot(slot);
      } else if (s.Step == State::Writing) {
        writeSlot(slot);
      } else if (s.Step == State::Reading) {
        // Hang-ups and socket errors are reported even though watch() does not ask for them; the
        // recv in here turns them into an outcome.
        readSlot(slot);
      }
    }
    now = nowNs();
    // The sweep walks all slots, so it runs at most once in 200 microseconds however fast events
    // arrive.
    if (now - lastSweep > 200000) {
      lastSweep = now;
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.Step == State::Idle) continue;
        // Measured from the planned time as well, so a message that started late has that much
        // less time left for its answer.
        if (now - s.Planned > timeoutNs_) {
          finish(i, &Out.Timeouts);
        } else if (s.Step == State::Retry && now >= s.RetryAt) {
          connectSlot(i);
        }
      }
    }
  }
}

// Nearest-rank percentile of ascending values in nanoseconds, returned in milliseconds. For 5
// values p50 is ceil(2.5) = 3, the third value at index 2; for 10 values p99 is ceil(9.9) = 10,
// the largest.
double percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size()))) - 1;
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1e6;
}

// Opens n connections that send nothing (the idle extensions of a host, or
// an attacker's); they stay open until closed by the caller or the server.
std::vector<int> openIdle(const Endpoint& ep, int64_t n) {
  std::vector<int> fds;
  for (int64_t i = 0; i < n; ++i) {
    int fd = socket(ep.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&ep.Addr), ep.Len) != 0) {
      if (fd >= 0) close(fd);
      std::fprintf(stderr, "loadgen: idle connection %lld: %s\n", static_cast<long long>(i), std::strerror(errno));
      // The first failure ends the opening, but the run goes on with the connections opened so
      // far.
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// One line per answered message, in planned order: its planned send time
// from the start of the run and its latency, both in milliseconds. Shows
// when during a run the slow answers came (bench/flood).
bool writeLatencyLog(const std::string& path, const std::vector<std::unique_ptr<Client>>& clients, int64_t start) {
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (const auto& c : clients)
    for (size_t i = 0; i < c->Out.Latencies.size(); ++i) rows.emplace_back(c->Out.Planned[i] - start, c->Out.Latencies[i]);
  // Rows arrive grouped by client; sorting the pairs merges them by planned time, with latency
  // deciding ties.
  std::sort(rows.begin(), rows.end());
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "loadgen: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  for (const auto& [planned, latency] : rows)
    std::fprintf(f, "%.3f %.3f\n", static_cast<double>(planned) / 1e6, static_cast<double>(latency) / 1e6);
  // Buffered output may reach the file only at the close, so a full disk can show up here.
  return std::fclose(f) == 0;
}

// Splits the load over the clients, runs each in its own thread and merges their results after the
// join. The threads share only the corpus, which they just read, so no locking is needed.
int runClient(const Args& a, const Endpoint& ep, const std::vector<std::string>& corpus) {
  // Opened before the load, so that the server already holds them when the first message comes.
  std::vector<int> idle = openIdle(ep, a.Idle);
  int threads = static_cast<int>(std::max<int64_t>(1, a.Threads));
  // With a fixed rate, the millisecond ahead gives the threads time to start before the first
  // planned message.
  int64_t start = nowNs() + 1000000;
  int64_t deadline = start + a.DurationS * 1000000000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 messages on 4 threads are shared as 3, 3, 2 and
    // 2.
    int64_t share = a.Messages > 0 ? a.Messages / threads + (t < a.Messages % threads ? 1 : 0) : 0;
    // A client would read a share of 0 as "run until the deadline", so a thread left without
    // messages gets no client at all.
    if (a.Messages > 0 && share == 0) continue;
    // At least one, since a client without slots could never begin a message and its loop would
    // not end.
    int conns = static_cast<int>(std::max<int64_t>(1, a.Connections / threads));
    // Thread t sends messages t, t+threads, ... of the corpus, each at its
    // share of the rate, offset so that the threads interleave evenly.
    double rate = a.Rate > 0 ? static_cast<double>(a.Rate) / threads : 0;
    // At 1000 messages per second on 4 threads, each thread sends one every 4 ms and they start 0,
    // 1, 2 and 3 ms in, which together makes one message per millisecond.
    int64_t offset = a.Rate > 0 ? static_cast<int64_t>(1e9 / static_cast<double>(a.Rate) * t) : 0;
    clients.push_back(std::make_unique<Client>(ep, corpus, static_cast<size_t>(t), static_cast<size_t>(threads), share,
                                               deadline, rate, conns, a.TimeoutMs * 1000000, start + offset));
  }
  std::vector<std::thread> running;
  // The lambda refers to the vector's element, so clients must not change until the threads are
  // joined.
  for (auto& c : clients) running.emplace_back([&c] { c->run(); });
  for (auto& t : running) t.join();
  // Includes the wait for the last answers after sending has stopped.
  double elapsed = static_cast<double>(nowNs() - start) / 1e9;
  for (int fd : idle) close(fd);

  // A log that cannot be written ends the run with status 1 before any results are printed.
  if (!a.LatencyLog.empty() && !writeLatencyLog(a.LatencyLog, clients, start)) return 1;
  Outcome total;
  for (auto& c : clients) {
    total.Ok += c->Out.Ok;
    total.ConnectErrors += c->Out.ConnectErrors;
    total.WriteErrors += c->Out.WriteErrors;
    total.ReadErrors += c->Out.ReadErrors;
    total.Timeouts += c->Out.Timeouts;
    total.Bytes += c->Out.Bytes;
    total.Latencies.insert(total.Latencies.end(), c->Out.Latencies.begin(), c->Out.Latencies.end());
  }
  // percentile() and the maximum, taken from the last element, both need ascending order.
  std::sort(total.Latencies.begin(), total.Latencies.end());
  // Throughput counts successful messages only; failed ones show in the error counters.
  double msgs = static_cast<double>(total.Ok) / elapsed, mb = static_cast<double>(total.Bytes) / 1e6 / elapsed;
  double p50 = percentile(total.Latencies, 50), p99 = percentile(total.Latencies, 99),
         p999 = percentile(total.Latencies, 99.9),
         max = total.Latencies.empty() ? 0 : static_cast<double>(total.Latencies.back()) / 1e6;
  if (a.Kv) {
    std::printf(
        "sent=%llu ok=%llu errors=%llu connect_errors=%llu write_errors=%llu read_errors=%llu timeouts=%llu "
        "elapsed_s=%.3f msgs_per_s=%.1f mb_per_s=%.2f p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f\n",
        static_cast<unsigned long long>(total.Ok + total.errors()), static_cast<unsigned long long>(total.Ok),
        static_cast<unsigned long long>(total.errors()), static_cast<unsigned long long>(total.ConnectErrors),
        static_cast<unsigned long long>(total.WriteErrors), static_cast<unsigned long long>(total.ReadErrors),
        static_cast<unsigned long long>(total.Timeouts), elapsed, msgs, mb, p50, p99, p999, max);
  } else {
    std::printf("%llu messages in %.2f s: %.0f messages/s, %.2f MB/s\n",
                static_cast<unsigned long long>(total.Ok), elapsed, msgs, mb);
    std::printf("latency p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n", p50, p99, p999, max);
    std::printf("errors: %llu (connect %llu, write %llu, read %llu, timed out %llu)\n",
                static_cast<unsigned long long>(total.errors()), static_cast<unsigned long long>(total.ConnectErrors),
                static_cast<unsigned long long>(total.WriteErrors), static_cast<unsigned long long>(total.ReadErrors),
                static_cast<unsigned long long>(total.Timeouts));
  }
  std::fflush(stdout);
  return total.errors() == 0 ? 0 : 1;
}

// ---- null server -------------------------------------------------------------

std::atomic<bool> stopRequested{false};

// Serves from a single thread until SIGINT or SIGTERM, then prints its totals. It sends no answer:
// closing the connection is what the client takes as success.
int runNullServer(const Args& a, const Endpoint& ep) {
  // bind fails when the path exists, as it does after a server that ended without removing its
  // socket file.
  if (ep.Family == AF_UNIX) unlink(a.Address.c_str());
  int lfd = socket(ep.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Allows a restart on the same TCP port while connections of the previous server are still in
  // TIME_WAIT.
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || bind(lfd, reinterpret_cast<const sockaddr*>(&ep.Addr), ep.Len) != 0 || listen(lfd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "loadgen: cannot listen on %s: %s\n", a.Address.c_str(), std::strerror(errno));
    return 1;
  }
  // Connecting to a Unix socket takes write permission on its file, which the umask may have
  // withheld from other users.
  if (ep.Family == AF_UNIX) chmod(a.Address.c_str(), 0666);
  struct sigaction sa{};
  // The handler only sets the flag; the closing steps run in the normal flow after the loop.
  sa.sa_handler = [](int) { stopRequested = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  struct Conn {
    int Fd;
    std::string Buf;
    gl::json::ValueEndScanner Scanner;
  };
  std::vector<std::unique_ptr<Conn>> conns;  // by descriptor
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
  // Printed once the socket is listening and flushed at once, so a script reading this line
  // through a pipe knows that it can connect.
  std::printf("listening on %s\n", a.Address.c_str());
  std::fflush(stdout);

  uint64_t messages = 0, bytes = 0, failures = 0;
  // Destroys the connection along with its buffer and scanner, so a caller holding a reference to
  // it must leave its read loop right after.
  auto done = [&](int fd, bool ok) {
    Conn& c = *conns[static_cast<size_t>(fd)];
    if (ok) {
      ++messages;
      bytes += c.Buf.size();
    } else {
      ++failures;
    }
    close(fd);
    conns[static_cast<size_t>(fd)].reset();
  };
  std::vector<epoll_event> events(256);
  while (!stopRequested) {
    // The 200 ms limit bounds the delay when a signal lands between the flag test and this wait,
    // or is handled by the time the wait begins.
    int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        // Takes the whole queue for one event; the listening socket does not block, so accept4
        // fails once the queue is empty.
        while (true) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          // The descriptor is the index. The kernel hands out the lowest free number, so the
          // vector grows with the connections open at once, not with their total.
          if (conns.size() <= static_cast<size_t>(c)) conns.resize(static_cast<size_t>(c) + 1);
          conns[static_cast<size_t>(c)] = std::make_unique<Conn>(Conn{c, {}, {}});
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(epfd, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      Conn& c = *conns[static_cast<size_t>(fd)];
      while (true) {
        // Start small and grow with the message.
        size_t old = c.Buf.size();
        // A buffer that keeps filling doubles: it grows from 0 to 4096, 8192 and then 16384 bytes,
        // so a long message needs few reads.
        size_t room = std::max<size_t>(4096, old);
        c.Buf.resize(old + room);
        ssize_t got = recv(fd, c.Buf.data() + old, room, 0);
        // Cuts the unused room off again, also after an error, so that the size stays the number
        // of bytes received and old is right in the next round.
        c.Buf.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got > 0) {
          // Only the new bytes are fed, as the scanner keeps its state between calls; scanning
          // from the start each time would make long messages quadratic. The result is used as a
          // position in the whole buffer.
          size_t end = c.Scanner.feed(std::string_view(c.Buf).substr(old));
          if (end != gl::json::ValueEndScanner::kIncomplete) {
            // Anything received after the first value is left out of the byte count.
            c.Buf.resize(end);
            done(fd, true);
            break;
          }
          if (c.Scanner.failed()) {
            done(fd, false);
            break;
          }
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        // At the end of input the scanner has the last word, since a value such as a bare number
        // has no closing character of its own. Any other receive error counts as a failure.
        done(fd, got == 0 && c.Scanner.finish() != gl::json::ValueEndScanner::kIncomplete);
        break;
      }
    }
  }
  if (ep.Family == AF_UNIX) unlink(a.Address.c_str());
  std::printf("messages=%llu bytes=%llu failures=%llu\n", static_cast<unsigned long long>(messages),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(failures));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  gl::FlagSet flags("loadgen");
  flags.text("address", &a.Address, "/tmp/gloameryd.sock", "Unix socket path or host:port (TCP)");
  flags.integer("connections", &a.Connections, 64, "messages in flight at most");
  flags.integer("messages", &a.Messages, 0, "messages to send (0: run for -duration)");
  flags.integer("duration", &a.DurationS, 10, "seconds to run when -messages is 0");
  flags.integer("rate", &a.Rate, 0, "messages per second (0: full speed)");
  flags.integer("threads", &a.Threads, 1, "client threads sharing the load");
  flags.integer("timeout", &a.TimeoutMs, 30000, "milliseconds after which a message counts as timed out");
  flags.text("corpus", &a.Corpus, "measurement", "built-in corpus: measurement, full, php, tracepoints, probe or mix");
  flags.integer("idle", &a.Idle, 0, "connections opened first that send nothing, held for the run");
  flags.text("corpus-dir", &a.CorpusDir, "", "read the corpus from this directory, one message per file");
  flags.integer("variety", &a.Variety, 1000, "distinct messages of the built-in corpus");
  flags.integer("services", &a.Services, 20, "services of the built-in corpus");
  flags.integer("transactions", &a.Transactions, 50, "transactions per service of the built-in corpus");
  flags.integer("apps", &a.Apps, 1, "applications (API keys) of the built-in corpus");
  flags.text("write-corpus", &a.WriteCorpus, "", "write the built-in corpus to this directory and exit");
  flags.flag("null-server", &a.NullServer, false, "serve as the floor: accept, read to the end of the first value, close");
  flags.flag("kv", &a.Kv, false, "print the results as one line of key=value pairs");
  flags.text("latency-log", &a.LatencyLog, "",
             "write each answered message's planned send time and latency (ms) to this file");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  // The order matters: the parse result is only looked into once it is known to exist. Arguments
  // left over after the options are an error too.
  bool bad = !parsed || !parsed->Rest.empty() || a.Connections < 1 ||
             a.Messages < 0 || a.DurationS < 0 || a.Rate < 0 || a.Threads < 1 || a.Variety < 1 || a.TimeoutMs < 1;
  if ((parsed && parsed->HelpAsked) || bad) {
    if (!parsed) std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
    // Help that was asked for goes to standard output with status 0; after bad options the same
    // text goes to standard error with status 2.
    std::FILE* out = bad ? stderr : stdout;
    std::fprintf(out,
                 "usage: loadgen [options]            send load to the daemon's socket\n"
                 "       loadgen -null-server [-address A]   the floor server\n"
                 "       loadgen -write-corpus DIR [corpus options]\n"
                 "Exit status: 0 when every message was answered, 1 when some failed or on a\n"
                 "setup error, 2 on bad options.\n%s",
                 flags.usage().c_str());
    return bad ? 2 : 0;
  }

  std::string error;
  // Handled before the address is resolved, so writing a corpus needs neither a server nor a
  // usable address.
  if (!a.WriteCorpus.empty()) {
    std::error_code ec;
    fs::create_directories(a.WriteCorpus, ec);
    for (int64_t n = 0; n < a.Variety; ++n) {
      std::string m = builtInMessage(a.Corpus, static_cast<uint32_t>(n), a);
      if (m.empty()) {
        std::fprintf(stderr, "loadgen: unknown corpus %s\n", a.Corpus.c_str());
        return 2;
      }
      char name[32];
      // Zero padding makes the name order the number order for up to a million messages, so
      // loadCorpus, which sorts by path, reads them back in the order they were made.
      std::snprintf(name, sizeof name, "%06lld.json", static_cast<long long>(n));
      std::ofstream(fs::path(a.WriteCorpus) / name, std::ios::binary) << m;
    }
    return 0;
  }
  Endpoint ep;
  if (!resolve(a.Address, ep, error)) {
    std::fprintf(stderr, "loadgen: %s\n", error.c_str());
    return 1;
  }
  if (a.NullServer) return runNullServer(a, ep);
  std::vector<std::string> corpus;
  if (!loadCorpus(a, corpus, error)) {
    std::fprintf(stderr, "loadgen: %s\n", error.c_str());
    // A wrong corpus name is a bad option and gives 2, while a directory that cannot be read or is
    // empty is a setup error and gives 1.
    return a.CorpusDir.empty() ? 2 : 1;
  }
  return runClient(a, ep, corpus);
}
