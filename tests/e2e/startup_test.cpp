// End to end: what the real gloameryd checks at start and leaves behind at
// the end. The socket path: a live daemon is never displaced, a file that
// is no socket never removed, a dead socket replaced, and at exit only the
// socket this process bound is removed. The settings: each one that cannot
// work ends the start-up with its line and status 1; the others say at
// start what they will do. The end: an interval that holds nothing ends at
// once even when the backend cannot be reached. And "-log-outgoing" shows
// a single trace's upload.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "fake_backend.h"
#include "tracegen.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const char* kBinary = GLOAMERYD_BINARY;
const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";
const std::string kProbe = R"({"type":"phpinfo"})";
const std::string kProbeAnswer = "Yes, version 1.9.36";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The inode of what is at `path` (not followed), or 0.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool isSocket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A Unix socket bound at `path`, listening or not; closed with the object.
// Closing leaves the file behind, as a daemon that ended without removing
// it would.
class BoundSocket {
 public:
  BoundSocket(const std::string& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (!listening || ::listen(fd_, 8) == 0);
  }
  ~BoundSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = gl::testing::makeTempDir("gl-e2e-start");
    socket_ = dir_ + "/gloameryd.sock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-address", socket_, "-server", backend_.url(), "-server-cert", backend_.certFile(),
                                  "-hostname", "e2e-host", "-debug"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<DaemonProcess> start(std::vector<std::string> extra = {}) {
    auto d = std::make_unique<DaemonProcess>(kBinary, args(std::move(extra)));
    EXPECT_TRUE(waitForSocket(socket_, 10s)) << d->stderrText();
    return d;
  }
  bool waitForRequest(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : backend_.requests())
        if (r.path == path) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  gl::testing::FakeBackend backend_;
  std::string dir_, socket_;
};

TEST_F(StartupTest, ASecondDaemonOnALiveSocketExitsAndTheFirstRunsOn) {
  auto first = start();
  const ino_t bound = inodeOf(socket_);
  ASSERT_NE(bound, 0u);

  DaemonProcess second(kBinary, args());
  EXPECT_EQ(second.wait(20s), 1) << second.stderrText();
  EXPECT_NE(second.stderrText().find("Another gloameryd (version 1.9.36) is already listening on " + socket_ +
                                     "; not starting a second daemon there."),
            std::string::npos)
      << second.stderrText();

  // The first one keeps its socket and answers as before; the second's look
  // at it was a version probe, not a broken message.
  EXPECT_EQ(inodeOf(socket_), bound);
  EXPECT_EQ(sendUnix(socket_, kProbe), kProbeAnswer);
  EXPECT_EQ(first->stderrText().find("Error while receiving data from socket connection"), std::string::npos)
      << first->stderrText();

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(15s), 0) << first->stderrText();
  EXPECT_FALSE(isSocket(socket_)) << "the first daemon removes its own socket at exit";
}

TEST_F(StartupTest, APathThatHoldsNoSocketIsLeftUntouched) {
  const std::string elsewhere = dir_ + "/elsewhere.txt";
  { std::ofstream(elsewhere) << "someone's data"; }
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string line;
  };
  const Case cases[] = {
      {"regular file", [&] { std::ofstream(socket_) << "someone's data"; }, "it is a regular file, not a socket"},
      {"directory", [&] { ::mkdir(socket_.c_str(), 0755); }, "it is a directory, not a socket"},
      {"symbolic link", [&] { (void)::symlink(elsewhere.c_str(), socket_.c_str()); }, "it is a symbolic link, not a socket"},
  };
  for (const auto& c : cases) {
    c.make();
    const ino_t before = inodeOf(socket_);
    ASSERT_NE(before, 0u) << c.what;
    DaemonProcess d(kBinary, args());
    EXPECT_EQ(d.wait(20s), 1) << c.what << ": " << d.stderrText();
    EXPECT_NE(d.stderrText().find("Cannot use " + socket_ + " as the socket: " + c.line +
                                  ". It is left untouched; remove it or give another -address."),
              std::string::npos)
        << c.what << ": " << d.stderrText();
    EXPECT_EQ(inodeOf(socket_), before) << c.what;
    std::system(("rm -rf '" + socket_ + "'").c_str());
  }
  EXPECT_EQ(readFile(elsewhere), "someone's data");
}

TEST_F(StartupTest, ADeadSocketIsReplaced) {
  {
    BoundSocket dead(socket_, false);
    ASSERT_TRUE(dead.ok());
  }
  ASSERT_TRUE(isSocket(socket_)) << "closing leaves the file";
  // Binding fails where any file is: the daemon answering means the dead
  // socket was removed first.
  auto d = start();
  EXPECT_EQ(sendUnix(socket_, kProbe), kProbeAnswer);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
}

// Another process took the path over while the daemon ran (its socket file
// was removed and a new one bound there): the daemon's exit leaves the new
// socket alone.
TEST_F(StartupTest, AtExitOnlyTheSocketThisDaemonBoundIsRemoved) {
  auto d = start();
  ASSERT_EQ(::unlink(socket_.c_str()), 0);
  BoundSocket other(socket_, true);
  ASSERT_TRUE(other.ok());
  const ino_t theirs = inodeOf(socket_);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
  EXPECT_EQ(inodeOf(socket_), theirs) << "the other process's socket stays";
}

// Each setting that cannot work ends the start-up with a line saying why
// (status 1, no socket created); the others run and say at start what they
// will do.
TEST_F(StartupTest, SettingsAreCheckedAtStart) {
  const std::string notPem = dir_ + "/not-pem.crt";
  { std::ofstream(notPem) << "this is not a certificate\n"; }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;  // 0: runs until SIGTERM
    std::string line;
  };
  const Case cases[] = {
      {"server certificate that is not PEM",
       {"-address", socket_, "-server", backend_.url(), "-server-cert", notPem},
       1,
       "Could not create the HTTP sender: the server certificate file " + notPem +
           " holds no PEM certificate (a \"-----BEGIN CERTIFICATE-----\" block that parses)"},
      {"statsd address with a port that is no number",
       args({"-statsd", "localhost:port"}),
       1,
       "statsd address \"localhost:port\": port \"port\" is not a number"},
      {"statsd without a port", args({"-statsd", "localhost"}), 0,
       "Sending service-level metrics to StatsD at localhost:8125 over UDP (no port given; 8125 is the default)"},
      {"dogstatsd with a port", args({"-dogstatsd", "127.0.0.1:9125"}), 0,
       "Sending service-level metrics to DogStatsD at 127.0.0.1:9125 over UDP\n"},
      {"insecure", args({"-insecure"}), 0,
       "[warning] -insecure: the backend's certificate is not verified; whoever is on the network path can read "
       "and change what this daemon sends."},
      {"dry run", args({"-dryrun"}), 0,
       "Dry run (-dryrun): nothing is sent to the backend, so no configuration arrives and the built-in settings "
       "stay in force."},
  };
  for (const auto& c : cases) {
    DaemonProcess d(kBinary, c.args);
    if (c.status == 0) {
      ASSERT_TRUE(waitForSocket(socket_, 10s)) << c.what << ": " << d.stderrText();
      d.signal(SIGTERM);
    }
    EXPECT_EQ(d.wait(20s), c.status) << c.what << ": " << d.stderrText();
    EXPECT_NE(d.stderrText().find(c.line), std::string::npos) << c.what << ": " << d.stderrText();
    if (c.status != 0) {
      EXPECT_EQ(inodeOf(socket_), 0u) << c.what << ": no socket is created";
    }
  }
}

// The profiler was asked for: a port that another process holds ends the
// start-up instead of running on without it.
TEST_F(StartupTest, ProfilerOnATakenPortEndsTheStartUp) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "127.0.0.1:4000 is held by another process; this test must hold it itself";
  }
  DaemonProcess d(kBinary, args({"-enable-profiler"}));
  EXPECT_EQ(d.wait(20s), 1) << d.stderrText();
  ::close(fd);
  EXPECT_NE(d.stderrText().find("Could not start the profiling server (-enable-profiler): cannot listen on "
                                "127.0.0.1:4000: Address already in use"),
            std::string::npos)
      << d.stderrText();
  EXPECT_EQ(inodeOf(socket_), 0u);
}

// A dry run refuses every request by design; it says so once at start and
// does not log each interval as a failed submission.
TEST_F(StartupTest, DryRunLogsNoFailedSubmissions) {
  auto d = start({"-dryrun"});
  tracegen::Options opts;
  opts.ApiKey = kKey;
  sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
  sendUnix(socket_, tracegen::envelope(tracegen::realisticTrace(opts)));
  EXPECT_TRUE(d->waitForLog("Dry run: the interval was not sent", 10s)) << d->stderrText();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
  for (const char* failure : {"Could not send performance data", "Failed to send profile data",
                              "Failed to submit multipart traces"}) {
    EXPECT_EQ(d->stderrText().find(failure), std::string::npos) << failure << "\n" << d->stderrText();
  }
  EXPECT_TRUE(backend_.requests().empty());
}

// With the backend out of reach, a shutdown whose interval holds nothing
// ends at once with status 0; one with data to send still waits for the
// backend up to the 10-second limit and then gives up with status 1.
TEST_F(StartupTest, SigtermWithTheBackendOutOfReach) {
  // Nothing listens on port 1 of the loopback address.
  const std::vector<std::string> unreachable = {"-address", socket_, "-server", "https://127.0.0.1:1", "-debug"};
  {
    DaemonProcess d(kBinary, unreachable);
    ASSERT_TRUE(waitForSocket(socket_, 10s)) << d.stderrText();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(20s), 0) << d.stderrText();
    EXPECT_NE(d.stderrText().find("Nothing received since the last submission; nothing to flush"), std::string::npos)
        << d.stderrText();
    EXPECT_NE(d.stderrText().find("Finished shutting down, exiting."), std::string::npos);
  }
  {
    DaemonProcess d(kBinary, unreachable);
    ASSERT_TRUE(waitForSocket(socket_, 10s)) << d.stderrText();
    tracegen::Options opts;
    opts.ApiKey = kKey;
    // The first measurement is submitted at once; the second waits for the
    // next payload, which the shutdown flush must send.
    sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
    ASSERT_TRUE(d.waitForLog("Accepted measurement", 10s)) << d.stderrText();
    sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
    for (int i = 0; i < 500; ++i) {
      std::string log = d.stderrText();
      size_t first = log.find("Accepted measurement");
      if (first != std::string::npos && log.find("Accepted measurement", first + 1) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(30s), 1) << d.stderrText();
    EXPECT_NE(d.stderrText().find("Shutdown is taking to long, aborting."), std::string::npos) << d.stderrText();
  }
}

// A developer-triggered trace goes to the backend at once, on its own; with
// "-log-outgoing" it is logged like every other payload, with its API key
// anonymized.
TEST_F(StartupTest, LogOutgoingShowsASingleTraceUpload) {
  backend_.setReply("/api/performance/multipart",
                    {.status = 200,
                     .body = R"({"ok":true,"rev":3,"rateLimit":60,"config":{")" + kKey +
                             R"(":{"realtime":true,"tx_details":true}}})"});
  auto d = start({"-log-outgoing"});
  tracegen::Options opts;
  opts.ApiKey = kKey;
  // The configuration first: the trace then reaches the backend at once
  // only because a developer asked for it.
  sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
  ASSERT_TRUE(d->waitForLog("Updating configuration", 10s)) << d->stderrText();
  std::string trace = tracegen::realisticTrace(opts);
  size_t key = trace.find("\"gl.key\":");
  ASSERT_NE(key, std::string::npos);
  trace.insert(key, R"("gl.uid":"7","gl.ref":"ref-31",)");
  sendUnix(socket_, tracegen::envelope(trace));

  ASSERT_TRUE(waitForRequest("/api/profile/create")) << d->stderrText();
  ASSERT_TRUE(d->waitForLog("[outgoing] payload trace: ", 10s)) << d->stderrText();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0);
  const std::string log = d->stderrText();
  const size_t line = log.find("[outgoing] payload trace: ");
  const std::string logged = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(logged.find(R"("apiKey":"glmA***1b2c3d")"), std::string::npos) << logged.substr(0, 400);
  EXPECT_NE(logged.find(R"("cid":"ref-31")"), std::string::npos) << logged.substr(0, 400);
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the full API key never reaches the log";
}

}  // namespace
}  // namespace gl::e2e
