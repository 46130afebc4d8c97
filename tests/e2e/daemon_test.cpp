// End to end: the real gloameryd binary on a temporary socket against the
// fake HTTPS backend.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include "daemon_process.h"
#include "fake_backend.h"
#include "tracegen.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const char* kBinary = GLOAMERYD_BINARY;
const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";

// A request without a full trace: the root span alone becomes a measurement.
std::string measurementMessage(const std::string& transaction) {
  return R"({"type":"t2","payload":[{"s":"1","t":"2","ts":0,"d":15000,"ms":0,"mc":0,"n":"php","l":0,"a":{"gl.key":")" +
         kKey + R"(","gl.s":"shop","gl.web":"1","gl.rt":"w","gl.tx":")" + transaction +
         R"(","http.method":"GET","http.status":"200","php.sapi":"fpm-fcgi"}}]})";
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = gl::testing::makeTempDir("gl-e2e-sock");
    socket_ = dir_ + "/gloameryd.sock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::unique_ptr<DaemonProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-address", socket_, "-server", backend_.url(), "-server-cert",
                                     backend_.certFile(), "-hostname", "e2e-host", "-debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<DaemonProcess>(kBinary, args);
    EXPECT_TRUE(waitForSocket(socket_, 10s)) << d->stderrText();
    return d;
  }

  // The decoded part of the API key in the n-th measurements request.
  std::string measurementsPart(size_t n) {
    size_t seen = 0;
    for (const auto& r : backend_.requests()) {
      if (r.path != "/api/performance/multipart") continue;
      if (seen++ != n) continue;
      const auto* part = r.part(kKey);
      return part && part->decoded ? *part->decoded : "<no part>";
    }
    return "<no request>";
  }
  size_t measurementRequests() {
    size_t n = 0;
    for (const auto& r : backend_.requests()) n += r.path == "/api/performance/multipart";
    return n;
  }
  bool waitForMeasurementRequests(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (measurementRequests() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  gl::testing::FakeBackend backend_;
  std::string dir_, socket_;
};

TEST(CommandLineE2E, VersionHelpAndBadOptions) {
  {
    DaemonProcess d(kBinary, {"-version", "-address", "/nonexistent/dir/x.sock"});
    EXPECT_EQ(d.wait(10s), 0);
    EXPECT_EQ(d.stdoutText(), "1.9.36\n");
    EXPECT_NE(access("/nonexistent/dir/x.sock", F_OK), 0);
  }
  for (const char* help : {"-h", "--help"}) {
    DaemonProcess d(kBinary, {help});
    EXPECT_EQ(d.wait(10s), 0);
    EXPECT_NE(d.stdoutText().find("  -address string"), std::string::npos);
  }
  {
    DaemonProcess d(kBinary, {"-nope"});
    EXPECT_EQ(d.wait(10s), 2);
    EXPECT_NE(d.stderrText().find("flag provided but not defined: -nope\nUsage of gloameryd:"), std::string::npos);
  }
  {
    DaemonProcess d(kBinary, {"-verbosity=high"});
    EXPECT_EQ(d.wait(10s), 2);
  }
}

TEST(CommandLineE2E, StartupFailuresExitWithStatusOne) {
  std::string dir = gl::testing::makeTempDir("gl-e2e-fail");
  {
    DaemonProcess d(kBinary, {"-address", dir + "/missing/x.sock", "-dryrun"});
    EXPECT_EQ(d.wait(10s), 1);
    EXPECT_NE(d.stderrText().find("Cannot create socket, directory does not exist: "), std::string::npos);
  }
  {
    DaemonProcess d(kBinary, {"-address", dir + "/x.sock", "-env", "2nd", "-dryrun"});
    EXPECT_EQ(d.wait(10s), 1);
    EXPECT_NE(d.stderrText().find("Failed to validate environment: Environment is invalid"), std::string::npos);
  }
  {
    DaemonProcess d(kBinary, {"-address", dir + "/x.sock", "-server-cert", dir + "/no-such.pem"});
    EXPECT_EQ(d.wait(10s), 1);
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(DaemonTest, ProbeSignalAndCleanExit) {
  auto d = start({"-env", "Prod Server"});
  EXPECT_EQ(sendUnix(socket_, R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
  std::string log = d->stderrText();
  EXPECT_NE(log.find("[gloamery-daemon] "), std::string::npos);
  EXPECT_NE(log.find("Starting up daemon (version 1.9.36)"), std::string::npos);
  EXPECT_NE(log.find("WARN: The environment 'Prod Server' is not valid. We are reporting this server with the "
                     "modified environment name 'ProdServer'."),
            std::string::npos);
  EXPECT_NE(log.find("Caught signal: 'terminated'. Shutting down..."), std::string::npos);
  EXPECT_NE(log.find("Finished shutting down, exiting."), std::string::npos);
  EXPECT_NE(access(socket_.c_str(), F_OK), 0) << "the socket file is removed";
}

TEST_F(DaemonTest, DeadSocketReplacedAndBadInputNeverStopsTheProbe) {
  {
    // A socket nobody listens on, as a daemon that crashed leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Verbosity 0: no -debug, so only lines at every verbosity appear.
  DaemonProcess d(kBinary, {"-address", socket_, "-server", backend_.url(), "-server-cert", backend_.certFile()});
  ASSERT_TRUE(waitForSocket(socket_, 10s)) << d.stderrText();
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  for (const std::string& bad : {std::string("{not json"), std::string("\x00\xff\x13garbage", 11),
                                std::string(R"({"type":"t2","payload":[1,)"), std::string(R"({"type":5})")}) {
    sendUnix(socket_, bad);
    EXPECT_EQ(sendUnix(socket_, R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  }
  sendUnix(socket_, R"({"type":""})");
  EXPECT_TRUE(d.waitForLog(
      "WARNING: Incompatible Gloamery PHP Client and Daemon, update the Profiler PHP Client to the latest version.", 10s))
      << d.stderrText();
  EXPECT_EQ(d.stderrText().find("Message received"), std::string::npos) << "debug lines stay off at verbosity 0";
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(15s), 0);
  EXPECT_NE(d.stderrText().find("Caught signal: 'interrupt'. Shutting down..."), std::string::npos);
}

TEST_F(DaemonTest, MeasurementIsSubmittedAtOnceAndTheAnswerSteersTheNextOne) {
  // The answer ignores transaction "/ignored" from now on.
  backend_.setReply("/api/performance/multipart",
                    {.status = 200,
                     .body = R"({"ok":true,"rev":7,"config":{")" + kKey +
                             R"(":{"realtime":true,"tx_details":true,"ops":{"/ignored":{"f":1}}}}})"});
  auto d = start();
  tracegen::Options opts;
  opts.ApiKey = kKey;
  sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
  ASSERT_TRUE(waitForMeasurementRequests(1)) << d->stderrText();

  auto requests = backend_.requests();
  const auto* first = &requests[0];
  for (const auto& r : requests)
    if (r.path == "/api/performance/multipart") first = &r;
  ASSERT_TRUE(first->part("metadata"));
  // The configured name, made unique for this host.
  EXPECT_NE(first->part("metadata")->content.find(R"("server":"e2e-host)"), std::string::npos);
  EXPECT_EQ(first->header("User-Agent"), "Gloamery Profiler Daemon (cpp) 1.9.36");
  std::string part = measurementsPart(0);
  ASSERT_NE(part, "<no part>");
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(part).get(doc), simdjson::SUCCESS) << part;
  simdjson::dom::object services;
  ASSERT_EQ(doc[kKey]["services"].get(services), simdjson::SUCCESS) << part;
  int64_t requestsInShop = 0;
  ASSERT_EQ(services["shop"]["requests"].get(requestsInShop), simdjson::SUCCESS) << part;
  EXPECT_EQ(requestsInShop, 1);
  simdjson::dom::array values;
  EXPECT_EQ(services["shop"]["histogram"]["v"].get(values), simdjson::SUCCESS) << part;

  // A measurement of the now ignored transaction is only marked as seen.
  EXPECT_TRUE(d->waitForLog("Updating configuration", 10s)) << d->stderrText();
  sendUnix(socket_, measurementMessage("/ignored"));
  sendUnix(socket_, measurementMessage("/kept"));
  ASSERT_TRUE(d->waitForLog("Accepted measurement", 10s));
  std::this_thread::sleep_for(300ms);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0);
  ASSERT_EQ(measurementRequests(), 2u) << d->stderrText();
  std::string flushed = measurementsPart(1);
  EXPECT_NE(flushed.find(R"("ignored_transactions":{"/ignored":true})"), std::string::npos) << flushed;
  EXPECT_NE(flushed.find(R"("/kept":{)"), std::string::npos) << flushed;
  EXPECT_EQ(flushed.find(R"("/ignored":{)"), std::string::npos) << flushed;
}

TEST_F(DaemonTest, TracesReachTheMonitorWithAnonymizedKeys) {
  auto d = start();
  tracegen::Options opts;
  opts.ApiKey = kKey;
  sendUnix(socket_, tracegen::envelope(tracegen::realisticTrace(opts)));
  sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
  EXPECT_TRUE(d->waitForLog("trace-received app=glmA***1b2c3d service=shop", 10s)) << d->stderrText();
  EXPECT_TRUE(d->waitForLog("measurement-received app=glmA***1b2c3d service=shop", 10s));
  EXPECT_TRUE(d->waitForLog("received log profile (spans ", 10s));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0);
  EXPECT_EQ(d->stderrText().find(kKey), std::string::npos) << "the full API key never reaches the log";
}

TEST_F(DaemonTest, SigtermFlushesTheOpenInterval) {
  auto d = start();
  tracegen::Options opts;
  opts.ApiKey = kKey;
  sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
  ASSERT_TRUE(waitForMeasurementRequests(1)) << d->stderrText();
  // The second measurement waits for the tick; the shutdown flush sends it.
  sendUnix(socket_, tracegen::envelope(tracegen::measurementOnlyTrace(opts)));
  ASSERT_TRUE(d->waitForLog("Accepted measurement", 10s));
  std::this_thread::sleep_for(200ms);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
  ASSERT_EQ(measurementRequests(), 2u) << d->stderrText();
  EXPECT_NE(measurementsPart(1).find(R"("requests":1)"), std::string::npos) << measurementsPart(1);
}

// A dry run with debug logs each request with its API keys anonymized. With
// thousands of applications that took minutes per request (a rewrite of the
// whole payload per key: 5,000 keys ~150 s), so the SIGTERM flush missed its
// deadline: status 1. 5,000 keep the test well inside the deadline on a busy
// machine while the old way would still miss it by far.
TEST_F(DaemonTest, DryRunDumpOfThousandsOfApplicationsEndsInTime) {
  auto d = start({"-dryrun"});
  constexpr int kApplications = 5000;
  auto keyOf = [](int i) {
    std::string digits = std::to_string(1000000 + i);
    return "glmA" + std::string(15, 'k') + digits + "0a1b2c";  // the prefixed form: 4 + 22 + 6
  };
  for (int i = 0; i < kApplications; ++i) {
    std::string m = measurementMessage("/a");
    m.replace(m.find(kKey), kKey.size(), keyOf(i));
    sendUnix(socket_, m);
  }
  ASSERT_TRUE(d->waitForLog("Accepted measurement for glmA***0a1b2c", 10s));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText().substr(0, 2000);
  EXPECT_NE(d->stderrText().find("Finished shutting down, exiting."), std::string::npos);
  const std::string dump = d->stdoutText();
  EXPECT_NE(dump.find("name=\"glmA***0a1b2c\""), std::string::npos);
  for (int i : {0, 1, kApplications / 2, kApplications - 1}) EXPECT_EQ(dump.find(keyOf(i)), std::string::npos) << i;
}

// The sanitizer build ends through main's return after SIGTERM, so its leak
// checker runs: a leak the test build plants is reported. (The daemon ended
// with _Exit before, and no leak was ever looked for.)
TEST_F(DaemonTest, SanitizerBuildChecksForLeaksAtExit) {
  if (std::string(GL_PRESET) != "asan") GTEST_SKIP() << "only the asan build checks for leaks";
  std::vector<std::string> args = {"-address", socket_, "-server", backend_.url(), "-server-cert",
                                   backend_.certFile(), "-hostname", "e2e-host", "-debug"};
  DaemonProcess d(GLOAMERYD_TEST_BINARY, args, {"GLOAMERYD_TEST_LEAK=1"});
  ASSERT_TRUE(waitForSocket(socket_, 10s)) << d.stderrText();
  EXPECT_EQ(sendUnix(socket_, R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  d.signal(SIGTERM);
  EXPECT_NE(d.wait(30s), 0);
  EXPECT_NE(d.stderrText().find("Finished shutting down, exiting."), std::string::npos);
  EXPECT_NE(d.stderrText().find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << d.stderrText();
  EXPECT_NE(d.stderrText().find("64 byte(s) leaked in 1 allocation(s)"), std::string::npos) << d.stderrText();
}

// Whether a listener could bind 127.0.0.1:port right now.
bool loopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;  // as the daemon's listener: connections of an earlier run in TIME_WAIT do not count
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DaemonTest, ProfilerServesOnLoopbackAndNeverDelaysTheExit) {
  if (!loopbackPortFree(4000)) GTEST_SKIP() << "127.0.0.1:4000 is taken on this host";
  auto d = start({"-enable-profiler"});
  ASSERT_TRUE(d->waitForLog("Starting profiling server on 127.0.0.1:4000", 10s)) << d->stderrText();
  httplib::Client client("127.0.0.1", 4000);
  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index) << "the profiling server answers";
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("/debug/pprof/threads"), std::string::npos) << index->body;
  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
  // The daemon still serves PHP and shuts down on time.
  EXPECT_EQ(sendUnix(socket_, R"({"type":"phpinfo"})"), "Yes, version 1.9.36");
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
}

}  // namespace
}  // namespace gl::e2e
