#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/debug_info.h"
#include "base/log.h"
#include "intake/address.h"
#include "intake/envelope.h"
#include "intake/read_buffer.h"
#include "intake/socket_listener.h"

namespace gl {
namespace {

TEST(Address, TcpOrUnix) {
  struct {
    std::string addr;
    bool tcp;
  } cases[] = {{"127.0.0.1:8135", true}, {":9000", true},   {"localhost:+80", true}, {"[::1]:9000", true},
               {"/tmp/a:b", false},      {"/var/run/x.sock", false}, {"host:", false}, {"a:-", false}};
  for (const auto& c : cases) EXPECT_EQ(isIpAddressAndPort(c.addr), c.tcp) << c.addr;
}

TEST(Envelope, Decoding) {
  struct Case {
    std::string in;
    bool ok;
    std::string type, payload;
  } cases[] = {
      {R"({"type":"t2","payload":[{"s":"1"}]})", true, "t2", R"([{"s":"1"}])"},
      {R"({"TYPE":"php","Payload":{"a":1},"other":[1,2]})", true, "php", R"({"a":1})"},
      {R"({"type":"phpinfo"})", true, "phpinfo", ""},
      {R"({"type":null,"payload":null})", true, "", "null"},
      {R"({"type":"t2","payload":"x"})", true, "t2", R"("x")"},
      {R"(null)", true, "", ""},
      {" null \n", true, "", ""},
      // Text that only starts like the literal is no message at all.
      {"not json", false, "", ""},
      {"nope", false, "", ""},
      {"nul", false, "", ""},
      {"nullx", false, "", ""},
      {"null null", false, "", ""},
      {"n", false, "", ""},
      {R"({"type":5})", false, "", ""},
      {R"([1,2])", false, "", ""},
      {R"({"type":"t2",)", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = decodeSocketMessage(c.in);
    ASSERT_EQ(m.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.type) << c.in;
    EXPECT_EQ(m->Payload, c.payload) << c.in;
  }
}

// A buffer keeps its bytes through every growth: on the heap, from the
// heap into a mapping, and from mapping to mapping; a move hands them over.
TEST(ReadBuffer, GrowthKeepsTheBytes) {
  struct Case {
    size_t before, after;
  } cases[] = {
      {0, 100},
      {100, ReadBuffer::kMappedBytes},
      {ReadBuffer::kMappedBytes, ReadBuffer::kMappedBytes + 1},
      {3 << 20, 9 << 20},
  };
  for (const Case& c : cases) {
    std::string pattern(c.before, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 23);
    ReadBuffer b;
    b.assign(pattern.data(), pattern.size());
    b.reserve(c.after);
    EXPECT_GE(b.capacity(), c.after);
    EXPECT_EQ(b.view(), pattern) << c.before << " -> " << c.after;
    std::memset(b.data() + b.size(), 'z', c.after - b.size());  // the new room is writable
    b.setSize(c.after);
    ReadBuffer moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(moved.view().substr(0, c.before), pattern);
    EXPECT_EQ(moved.view().find_first_not_of('z', c.before), std::string_view::npos);
    moved.release();
    EXPECT_EQ(moved.capacity(), 0u);
  }
}

TEST(Envelope, RedactsApiKeysInRawPayloads) {
  EXPECT_EQ(redactApiKeys(R"([{"a":{"gl.key":"0123456789abcdefXYZ123","x":"gl.key"}}])"),
            R"([{"a":{"gl.key":"***XYZ123","x":"gl.key"}}])");
  EXPECT_EQ(redactApiKeys(R"({"gl.key" : "glmA0123456789abcdefghijKL1a2b3c"})"), R"({"gl.key" : "glmA***1a2b3c"})");
  EXPECT_EQ(redactApiKeys(R"({"gl.key":5,"gl.key":"short"})"), R"({"gl.key":5,"gl.key":"API_KEY_TO_SHORT"})");
  EXPECT_EQ(redactApiKeys(R"({"gl.key":"unterminated)"), R"({"gl.key":"API_KEY_TO_SHORT")");
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/gl-intake-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int connectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `data`, optionally keeps the writing side open, and reads the
// answer until the daemon closes the connection.
std::string exchange(int fd, std::string_view data, bool halfClose = true) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Collects what the listener hands on.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SocketMessage> traces;
  std::vector<PhpinfoPayload> phpinfos;

  IntakeHandlers handlers() {
    IntakeHandlers h;
    h.Trace = [this](const SocketMessage& m, const SmallMapPtr&) {
      std::lock_guard lock(mu);
      traces.push_back(m);
      cv.notify_all();
    };
    h.Phpinfo = [this](PhpinfoPayload p) {
      std::lock_guard lock(mu);
      phpinfos.push_back(std::move(p));
      cv.notify_all();
    };
    return h;
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), pred);
  }
};

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    daemonLog().setTap([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { daemonLog().setTap(nullptr); }
  bool contains(std::string_view needle) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// A trace handler that holds every trace until opened: the workers stay
// busy, so the queue to them fills.
struct GatedTraces {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  std::atomic<int> handled{0};

  // With `inEnvelope`, trace envelopes go to a worker undecoded.
  IntakeHandlers handlers(bool inEnvelope = false) {
    IntakeHandlers h;
    h.Trace = [this](const SocketMessage&, const SmallMapPtr&) { wait(); };
    if (inEnvelope) {
      h.TraceInEnvelope = [this](std::span<char>, size_t, const SmallMapPtr&) {
        wait();
        return true;
      };
    }
    return h;
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened; });
    ++handled;
  }
  void open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    cv.notify_all();
  }
  // The traces handled, after waiting up to 5 s for `n`.
  int waitHandled(int n) {
    for (int i = 0; i < 500 && handled < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return handled.load();
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = conf;
    path_ = dir_.path + "/gloameryd.sock";
  }
  void TearDown() override {
    listener_.reset();
    conf = saved_;
  }
  void startUnix(ListenerOptions opts = {}) { startUnix(received_.handlers(), opts); }
  void startUnix(IntakeHandlers h, ListenerOptions opts) {
    listener_.reset();
    auto l = SocketListener::create(path_);
    ASSERT_TRUE(l) << l.error().Message;
    listener_ = std::move(*l);
    listener_->start(std::move(h), opts);
  }

  Config saved_;
  TempDir dir_;
  std::string path_;
  Received received_;
  std::unique_ptr<SocketListener> listener_;
};

TEST_F(ListenerTest, VersionProbeGetsExactBytes) {
  startUnix();
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  // The client may keep its side open while it waits for the answer.
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})", false), "Yes, version 1.9.36");
  EXPECT_EQ(exchange(connectUnix(path_), R"(  {"Type":"phpinfo"} garbage after the value)", false),
            "Yes, version 1.9.36");
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"tracepoints","payload":{}})"),
            R"({"tracepoints":null,"callbacks":null})");
}

TEST_F(ListenerTest, SocketIsWorldWritableAndUmaskRestored) {
  mode_t old = umask(022);
  startUnix();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(umask(old), 022u);
  EXPECT_EQ(listener_->close().has_value(), true);
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "closing removes the socket file";
}

TEST_F(ListenerTest, MissingDirectory) {
  auto l = SocketListener::create(dir_.path + "/missing/x.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message,
            "Cannot create socket, directory does not exist: stat " + dir_.path + "/missing: no such file or directory");
}

// A Unix socket bound at a path and, when asked, listening; closing leaves
// the file behind.
int bindUnix(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Before binding a path itself, the daemon removes only a socket nobody
// listens on; a live socket or anything that is no socket stays, and
// start-up ends with a line that says why.
TEST_F(ListenerTest, SocketPathCheckBeforeBinding) {
  EXPECT_TRUE(cleanupDeadSocket(path_)) << "nothing there";
  EXPECT_TRUE(cleanupDeadSocket("127.0.0.1:8135")) << "a TCP address";

  close(bindUnix(path_, false));
  ASSERT_NE(inodeOf(path_), 0u);
  EXPECT_TRUE(cleanupDeadSocket(path_)) << "a dead socket";
  EXPECT_EQ(inodeOf(path_), 0u) << "is removed";

  // Another process listens without answering the version probe.
  int other = bindUnix(path_, true);
  auto refused = cleanupDeadSocket(path_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message,
            "Another process is already listening on " + path_ +
                "; not starting a second daemon there. Stop the running one first, or give this one another -address.");
  EXPECT_NE(inodeOf(path_), 0u);
  close(other);
  unlink(path_.c_str());

  // A daemon: its version probe names it, and it counts no broken message.
  startUnix();
  const uint32_t decodeFailures = load(debugInfo.JsonSocketErrors);
  refused = cleanupDeadSocket(path_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message.starts_with("Another gloameryd (version 1.9.36) is already listening on " + path_))
      << refused.error().Message;
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  EXPECT_EQ(load(debugInfo.JsonSocketErrors), decodeFailures);
  listener_.reset();

  std::ofstream(path_) << "someone's data";
  refused = cleanupDeadSocket(path_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "Cannot use " + path_ +
                                         " as the socket: it is a regular file, not a socket. It is left untouched; "
                                         "remove it or give another -address.");
  std::ifstream in(path_);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "someone's data");
  unlink(path_.c_str());

  // The system cannot bind a path this long: said before anything is tried.
  const std::string tooLong = dir_.path + "/" + std::string(120, 's') + ".sock";
  refused = cleanupDeadSocket(tooLong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message.find("a Unix socket path holds at most 107"), std::string::npos)
      << refused.error().Message;
}

// The listener removes the socket file it created, and only that one: a
// socket another process bound at the path since stays.
TEST_F(ListenerTest, CloseRemovesOnlyItsOwnSocket) {
  startUnix();
  ASSERT_EQ(unlink(path_.c_str()), 0);
  int other = bindUnix(path_, true);
  const ino_t theirs = inodeOf(path_);
  EXPECT_TRUE(listener_->close());
  EXPECT_EQ(inodeOf(path_), theirs);
  close(other);
}

TEST_F(ListenerTest, TracesAndDescriptionsAreHandedOn) {
  startUnix();
  exchange(connectUnix(path_), R"({"type":"t2","payload":[{"n":"php"}]}{"type":"t2","payload":[]})");
  exchange(connectUnix(path_), R"({"type":"php","payload":{"service":"shop","pid":42}})", false);
  ASSERT_TRUE(received_.waitFor([&] { return received_.traces.size() == 1 && received_.phpinfos.size() == 1; }));
  EXPECT_EQ(received_.traces[0].Payload, R"([{"n":"php"}])");
  EXPECT_EQ(received_.phpinfos[0].Service, "shop");
  EXPECT_EQ(received_.phpinfos[0].ProcessId, 42);
  EXPECT_EQ(received_.phpinfos[0].GloameryInfo.SampleRate, -1);
}

TEST_F(ListenerTest, WithoutPoolEveryTaskRunsAtOnce) {
  ListenerOptions opts;
  opts.UseConnectionPool = false;
  startUnix(opts);
  for (int i = 0; i < 5; ++i) exchange(connectUnix(path_), R"({"type":"t2","payload":[]})");
  EXPECT_TRUE(received_.waitFor([&] { return received_.traces.size() == 5; }));
}

TEST_F(ListenerTest, BadInputIsCountedAndTheNextConnectionServed) {
  conf.VerbosityLevel = 0;
  LogCapture log;
  ListenerOptions opts;
  opts.MaxEnvelopeBytes = 1 << 20;
  startUnix(opts);
  int fdsBefore = openFds();
  struct Case {
    std::string data;
    uint32_t decode, socket;
  } cases[] = {
      {"{not json", 1, 1},
      {"nope", 1, 1},                              // not the literal null
      {R"({"type":"t2","payload":[1,2)", 1, 1},   // truncated
      {R"({"type":7})", 1, 1},                   // wrong kind
      {"", 1, 1},                                 // closed early
      {std::string("\x00\x01\xfe\xff garbage", 12), 1, 1},
      {"[" + std::string(2 << 20, '1'), 1, 1},    // beyond the envelope limit
      {R"({"type":""})", 0, 0},
      {R"({"type":"surprise"})", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t decode = load(debugInfo.JsonUnmarshallingErrors), socketErr = load(debugInfo.JsonSocketErrors);
    uint32_t recentDecode = load(debugInfo.RecentJsonUnmarshallingErrors);
    exchange(connectUnix(path_), c.data);
    // The connection is closed only after counting.
    EXPECT_EQ(load(debugInfo.JsonUnmarshallingErrors) - decode, c.decode) << c.data.substr(0, 20);
    EXPECT_EQ(load(debugInfo.JsonSocketErrors) - socketErr, c.socket) << c.data.substr(0, 20);
    EXPECT_EQ(load(debugInfo.RecentJsonUnmarshallingErrors) - recentDecode, c.decode);
    EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  }
  EXPECT_TRUE(log.contains(
      "WARNING: Incompatible Gloamery PHP Client and Daemon, update the Profiler PHP Client to the latest version."));
  // The daemon's side closes just after the client saw the end of stream.
  for (int i = 0; i < 100 && openFds() != fdsBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(openFds(), fdsBefore) << "no descriptor leaks";
}

TEST_F(ListenerTest, StalledClientIsClosedAfterTheIdleLimit) {
  ListenerOptions opts;
  opts.IdleTimeoutMs = 100;
  startUnix(opts);
  uint32_t decode = load(debugInfo.JsonUnmarshallingErrors), socketErr = load(debugInfo.JsonSocketErrors);
  int fd = connectUnix(path_);
  ASSERT_GE(fd, 0);
  send(fd, R"({"type":"t2","payl)", 18, MSG_NOSIGNAL);
  char buf[16];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0) << "the daemon closes the stalled connection";
  close(fd);
  EXPECT_EQ(load(debugInfo.JsonSocketErrors) - socketErr, 1u);
  EXPECT_EQ(load(debugInfo.JsonUnmarshallingErrors) - decode, 0u);
}

// One byte every 100 ms keeps the idle limit from firing, but not the
// overall deadline.
TEST_F(ListenerTest, TricklingClientIsClosedAtTheDeadline) {
  ListenerOptions opts;
  opts.IdleTimeoutMs = 300;
  opts.ConnectionDeadlineMs = 800;
  startUnix(opts);
  uint32_t socketErr = load(debugInfo.JsonSocketErrors);
  int fd = connectUnix(path_);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::string msg = R"({"type":"t2","payload":[)";
  for (int i = 0; i < 50 && !closed; ++i) {
    send(fd, msg.data() + (i % msg.size()), 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char c;
    closed = recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(load(debugInfo.JsonSocketErrors) - socketErr, 1u);
}

// Idle connections hold no read buffer, a partly sent one a small buffer,
// and a large message still gets through.
TEST_F(ListenerTest, ReadBuffersGrowWithTheMessage) {
  startUnix();
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = connectUnix(path_);
    ASSERT_GE(fd, 0);
    if (i % 2) send(fd, R"({"type":"t2","pay)", 17, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (int i = 0; i < 200 && listener_->stats().OpenConnections < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  IntakeStats st = listener_->stats();
  EXPECT_EQ(st.OpenConnections, 200u);
  EXPECT_LE(st.BufferBytes, 100u * 2048) << "no 64 KiB per connection up front";
  for (int fd : fds) close(fd);

  std::string big = R"({"type":"t2","payload":[")" + std::string(3 << 20, 'x') + R"("]})";
  exchange(connectUnix(path_), big, false);
  ASSERT_TRUE(received_.waitFor([&] { return received_.traces.size() == 1; }));
  EXPECT_EQ(received_.traces[0].Payload.size(), (3u << 20) + 4);
  for (int i = 0; i < 200 && listener_->stats().OpenConnections > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener_->stats().BufferBytes, 0u);
}

// While the workers' queue is full the intake stops reading traces, keeps
// accepting and answering probes, and hands on every held trace once the
// workers make room: nothing is lost.
TEST_F(ListenerTest, FullQueueHoldsTracesButAnswersProbes) {
  GatedTraces gate;
  IntakeHandlers h = gate.handlers();
  ListenerOptions opts;
  opts.Workers = 1;
  opts.QueueBytes = 100 * 1024;
  startUnix(h, opts);

  const std::string trace = R"({"type":"t2","payload":[")" + std::string(20 * 1024, 'y') + R"("]})";
  constexpr int kTraces = 30;
  std::vector<std::thread> clients;
  for (int i = 0; i < kTraces; ++i) clients.emplace_back([&] { exchange(connectUnix(path_), trace, false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  IntakeStats st = listener_->stats();
  EXPECT_LE(st.QueuedBytes, opts.QueueBytes + trace.size()) << "the queue stays bounded";
  EXPECT_GT(st.OpenConnections, 0u) << "held traces keep their connections";
  auto probeStart = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})", false), "Yes, version 1.9.36");
  EXPECT_LT(std::chrono::steady_clock::now() - probeStart, std::chrono::seconds(1));
  gate.open();
  for (auto& t : clients) t.join();
  EXPECT_EQ(gate.waitHandled(kTraces), kTraces);
  EXPECT_EQ(listener_->stats().QueuedBytes, 0u);
}

// Only a few connections read big messages at a time: the others wait
// after their first KiB, so many big senders cannot fill the memory; each
// gets its turn and nothing is lost.
TEST_F(ListenerTest, BigMessagesAreReadAFewAtATime) {
  ListenerOptions opts;
  opts.BigReaders = 1;
  startUnix(opts);
  const std::string head = R"({"type":"t2","payload":[")";
  const std::string body(1 << 20, 'z'), tail = R"("]})";
  int first = connectUnix(path_), second = connectUnix(path_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  auto sendAll = [](int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  std::thread a([&] { sendAll(first, head + body); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread b([&] { sendAll(second, head + body + tail); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(listener_->stats().BufferBytes, 3u << 20) << "the second waits with a few KiB";
  EXPECT_TRUE(received_.traces.empty());
  a.join();
  sendAll(first, tail);
  ASSERT_TRUE(received_.waitFor([&] { return received_.traces.size() == 2; }));
  b.join();
  close(first);
  close(second);
}

// Out of descriptors, the listener waits a moment and takes the backlog
// again: every client waiting in it is served once descriptors are free.
TEST_F(ListenerTest, OutOfDescriptorsEveryWaitingClientIsServedLater) {
  startUnix();
  constexpr int kClients = 16;
  // The clients' sockets are made first and connected once the limit is
  // set (connecting takes no descriptor).
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
    timeval tv{5, 0};
    setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Every free descriptor number below the highest open one is filled, so
  // that the listener gets the numbers from `next` on, and the limit leaves
  // it three of them.
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  std::vector<int> fillers;
  int next = 0;
  while ((next = open("/dev/null", O_RDONLY)) >= 0 && next < highest) fillers.push_back(next);
  ASSERT_GE(next, 0);
  close(next);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Given back however the test ends.
  struct Restore {
    rlimit Limit;
    std::vector<int>& Fillers;
    ~Restore() {
      setrlimit(RLIMIT_NOFILE, &Limit);
      for (int fd : Fillers) close(fd);
    }
  } restore{saved, fillers};
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next + 3);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // All connect and ask at once; the answers are then read one by one
  // (the listener closes each answered connection, which frees its
  // descriptor whether or not the answer was read yet).
  const std::string probe = R"({"type":"phpinfo"})";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  for (int fd : fds) {
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));
  }
  std::vector<std::string> answers;
  for (int fd : fds) answers.push_back(exchange(fd, "", false));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], "Yes, version 1.9.36") << "client " << i;
}

// Connections that cannot read a big message yet keep no more than their
// first turn: a crowd of big senders waiting for their place cannot fill the
// memory with what their sockets hold.
TEST_F(ListenerTest, WaitingBigSendersHoldLittle) {
  ListenerOptions opts;
  opts.BigReaders = 1;
  startUnix(opts);
  const std::string head = R"({"type":"t2","payload":[")";
  auto sendSome = [](int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;  // the socket is full: the daemon reads no further
      off += static_cast<size_t>(n);
    }
  };
  int reader = connectUnix(path_);
  ASSERT_GE(reader, 0);
  sendSome(reader, head + std::string(512 * 1024, 'r'));
  constexpr int kWaiting = 20;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = connectUnix(path_);
    ASSERT_GE(fd, 0);
    sendSome(fd, head + std::string(1 << 20, 'w'));
    waiting.push_back(fd);
  }
  for (int i = 0; i < 200 && listener_->stats().OpenConnections < kWaiting + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The reader's buffer (at most twice its 512 KiB) and 64 KiB and a little
  // for each waiting one, where each used to keep what its socket held
  // (~200 KiB).
  EXPECT_LT(listener_->stats().BufferBytes, (1u << 20) + 128u * 1024 + kWaiting * 72u * 1024);
  close(reader);
  for (int fd : waiting) close(fd);
}

// Envelopes too big to decode on the I/O thread go to a worker and come
// back to be dispatched: every kind still reaches its handler or its answer,
// and a bad one is still counted.
TEST_F(ListenerTest, BigEnvelopesAreDecodedOffTheIoThread) {
  startUnix();
  const std::string pad(400 * 1024, ' ');
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo",)" + pad + R"("payload":null})"), "Yes, version 1.9.36");
  EXPECT_EQ(exchange(connectUnix(path_), R"({"payload":{},)" + pad + R"("type":"tracepoints"})", false),
            R"({"tracepoints":null,"callbacks":null})");
  exchange(connectUnix(path_), R"({"type":"t2","payload":[{"n":")" + std::string(300 * 1024, 'a') + R"("}]})");
  exchange(connectUnix(path_), R"({"type":"php",)" + pad + R"("payload":{"service":"big","pid":7}})");
  ASSERT_TRUE(received_.waitFor([&] { return received_.traces.size() == 1 && received_.phpinfos.size() == 1; }));
  EXPECT_EQ(received_.traces[0].Payload.size(), 300u * 1024 + 10);
  EXPECT_EQ(received_.phpinfos[0].Service, "big");
  uint32_t decode = load(debugInfo.JsonUnmarshallingErrors);
  exchange(connectUnix(path_), R"({"type":"t2","payload":[)" + pad + "}");
  EXPECT_EQ(load(debugInfo.JsonUnmarshallingErrors) - decode, 1u);
  // A task leaves the queue just after its handler returns.
  for (int i = 0; i < 100 && listener_->stats().QueuedBytes != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener_->stats().QueuedBytes, 0u);
}

// With the queue full, a big envelope read whole waits undecoded and goes
// on when there is room, whether a worker decodes it or reads the trace in
// place: nothing is lost.
TEST_F(ListenerTest, BigEnvelopesWaitForRoomInTheQueue) {
  for (bool inEnvelope : {false, true}) {
    SCOPED_TRACE(inEnvelope ? "handed on undecoded" : "decoded on a worker");
    GatedTraces gate;
    IntakeHandlers h = gate.handlers(inEnvelope);
    ListenerOptions opts;
    opts.Workers = 1;
    opts.QueueBytes = 512 * 1024;
    startUnix(h, opts);
    const std::string trace = R"({"type":"t2","payload":[")" + std::string(300 * 1024, 'y') + R"("]})";
    constexpr int kTraces = 6;
    std::vector<std::thread> clients;
    for (int i = 0; i < kTraces; ++i) clients.emplace_back([&] { exchange(connectUnix(path_), trace, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(listener_->stats().QueuedBytes, opts.QueueBytes + trace.size()) << "the queue stays bounded";
    EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})", false), "Yes, version 1.9.36");
    gate.open();
    for (auto& t : clients) t.join();
    EXPECT_EQ(gate.waitHandled(kTraces), kTraces);
    EXPECT_EQ(listener_->stats().QueuedBytes, 0u);
  }
}

// A trace envelope as the extension writes it goes to a worker undecoded,
// which reads the payload where it stands. What that reader refuses is
// decoded whole there and handled as any envelope, a failure counted as on
// the I/O thread; other envelopes are decoded first as before.
TEST_F(ListenerTest, TraceEnvelopesAreReadInPlaceOnAWorker) {
  std::vector<std::string> rests;  // under received_.mu
  IntakeHandlers h = received_.handlers();
  h.TraceInEnvelope = [&](std::span<char> room, size_t size, const SmallMapPtr&) {
    EXPECT_GE(room.size(), size + 64) << "room for the reader's padding";
    std::string_view rest(room.data(), size);
    std::lock_guard lock(received_.mu);
    bool plain = rest.find("refuse") == std::string_view::npos;
    if (plain) rests.emplace_back(rest);
    received_.cv.notify_all();
    return plain;
  };
  startUnix(h, {});
  // Beyond the size a trace is handled at on the I/O thread.
  const std::string spans = R"([{"n":")" + std::string(5000, 'a') + R"("}])";
  const std::string refused = R"([{"n":"refuse)" + std::string(5000, 'a') + R"("}])";
  exchange(connectUnix(path_), R"( { "TYPE" : "t2" ,
    "Payload" : )" + spans + " }");
  ASSERT_TRUE(received_.waitFor([&] { return rests.size() == 1; }));
  EXPECT_EQ(rests[0], spans + " }");
  exchange(connectUnix(path_), R"({"type":"t2","payload":)" + refused + "}");
  exchange(connectUnix(path_), R"({"payload":)" + spans + R"(,"type":"t2"})");  // payload first
  exchange(connectUnix(path_), R"({"type":"t2","payload":[]})");                 // small
  ASSERT_TRUE(received_.waitFor([&] { return received_.traces.size() == 3; }));
  std::vector<std::string> payloads;
  for (const auto& m : received_.traces) payloads.push_back(m.Payload);
  std::sort(payloads.begin(), payloads.end());
  EXPECT_TRUE(payloads == (std::vector<std::string>{"[]", spans, refused}));
  EXPECT_EQ(rests.size(), 1u);
  uint32_t decode = load(debugInfo.JsonUnmarshallingErrors);
  exchange(connectUnix(path_), R"({"type":"t2","payload":)" + refused + " x}");
  for (int i = 0; i < 500 && load(debugInfo.JsonUnmarshallingErrors) == decode; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(load(debugInfo.JsonUnmarshallingErrors) - decode, 1u);
  EXPECT_EQ(received_.traces.size(), 3u);
}

TEST(TcpListener, ServesOnLoopback) {
  auto l = SocketListener::create("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message;
  (*l)->start({}, {});
  int port = (*l)->boundPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(exchange(connectTcp(port), R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  auto bad = SocketListener::create("256.1.1.1:80");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message.starts_with("Listen to TCP address 256.1.1.1:80: ")) << bad.error().Message;
}

TEST(PayloadErrors, LoggedOnlyInDebugAndRawOnlyInDev) {
  Config saved = conf;
  LogCapture log;
  SocketMessage msg{"t2", R"([{"a":{"gl.key":"0123456789abcdefSECRET"}},)"};
  conf.Debug = false;
  conf.VerbosityLevel = 3;
  socketPayloadJsonError(msg, Error("boom"));
  EXPECT_FALSE(log.contains("Failed to decode"));
  conf.Debug = true;
  socketPayloadJsonError(msg, Error("boom"));
  EXPECT_TRUE(log.contains("Failed to decode JSON payload for a trace request: boom\n"));
  conf.DevMode = true;
  conf.VerbosityLevel = 4;
  socketPayloadJsonError(msg, Error("boom"));
  EXPECT_TRUE(log.contains(R"(boom "[{\"a\":{\"gl.key\":\"***SECRET\"}},")"));
  EXPECT_FALSE(log.contains("0123456789abcdef"));
  conf = saved;
}

}  // namespace
}  // namespace gl

namespace gl {
namespace {

// A client's 16 MiB "type" reaches the debug log cut to a few hundred bytes
// (it was written twice in full: 33 MB of log for one message).
TEST_F(ListenerTest, OutsideValuesAreCutInTheLog) {
  conf.VerbosityLevel = 3;
  LogCapture log;
  startUnix();
  const std::string type((16u << 20) - 64, 't');
  exchange(connectUnix(path_), R"({"type":")" + type + R"("})");
  EXPECT_EQ(exchange(connectUnix(path_), R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  std::lock_guard lock(log.mu);
  size_t bytes = 0;
  for (const auto& l : log.lines) bytes += l.size();
  EXPECT_LT(bytes, 4096u);
  const std::string mark = "...[" + std::to_string(type.size() - 256) + " more bytes]";
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& l) {
    return l.find("Unknown type '" + std::string(256, 't') + mark + "'") != std::string::npos;
  }));
}

}  // namespace
}  // namespace gl
