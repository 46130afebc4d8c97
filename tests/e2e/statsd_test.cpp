// End to end: the daemon's StatsD export received by a real StatsD server
// (the pinned statsd package with its console backend), and a StatsD
// address that cannot be used ending start-up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "fake_backend.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the daemon against a StatsD server started under Node and reads the exported series from
// what that server prints. `StatsdServer` owns the server process, its config file and its UDP
// port, which `freePort` picks. The server has to report that it is up before the daemon is
// started, because UDP datagrams sent to a port without a listener are lost. The second test needs
// no server: it checks that a malformed address stops the daemon before it creates its socket.
const char* kBinary = GLOAMERYD_BINARY;
const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";

// A loopback port that was free a moment ago.
int freePort(int type) {
  // The port in the zeroed address is 0, which lets the kernel choose one; `getsockname` then
  // reads it back. UDP and TCP ports are separate, so `type` must match the later use.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class StatsdServer {
 public:
  StatsdServer() : dir_(testing::makeTempDir("gl-statsd")), port_(freePort(SOCK_DGRAM)) {
    // The unnamed stream is closed at the end of this statement, so the config is fully written
    // before the server process starts and reads it. StatsD takes the flush interval in
    // milliseconds, so it prints about five times a second.
    std::ofstream(dir_ + "/config.js") << "{ port: " << port_ << ", address: \"127.0.0.1\", mgmt_port: "
                                       << freePort(SOCK_STREAM)
                                       << ", mgmt_address: \"127.0.0.1\", backends: [\"./backends/console\"], "
                                          "flushInterval: 200, console: { prettyprint: false } }\n";
    process_ = std::make_unique<DaemonProcess>(GL_NODE_BINARY, std::vector<std::string>{
                                                                   std::string(GL_STATSD_DIR) + "/stats.js",
                                                                   dir_ + "/config.js"});
  }
  ~StatsdServer() {
    // Members are destroyed only after this body has run, so the server is ended explicitly before
    // its directory is removed.
    process_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string output() const { return process_->stdoutText() + process_->stderrText(); }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<DaemonProcess> process_;
};

TEST(StatsdE2E, ARealStatsdServerReceivesTheServiceSeries) {
  if (access((std::string(GL_STATSD_DIR) + "/stats.js").c_str(), R_OK) != 0)
    GTEST_SKIP() << "the statsd package is missing: run scripts/setup";
  StatsdServer statsd;
  ASSERT_TRUE(statsd.waitForOutput("server is up", 20s)) << statsd.output();

  testing::FakeBackend backend;
  std::string dir = testing::makeTempDir("gl-e2e-statsd");
  const std::string socket = dir + "/gloameryd.sock";
  DaemonProcess d(kBinary, {"-address", socket, "-server", backend.url(), "-server-cert", backend.certFile(),
                            "-statsd", statsd.address()});
  ASSERT_TRUE(waitForSocket(socket, 10s)) << d.stderrText();
  // One request of 15000 with status 500 must show up as one request, one error and a response
  // time of 15, so the daemon divides the duration by 1000.
  sendUnix(socket, R"({"type":"t2","payload":[{"s":"1","t":"2","ts":0,"d":15000,"ms":0,"mc":0,"n":"php","l":0,)"
                   R"("a":{"gl.key":")" + kKey + R"(","gl.s":"web","gl.web":"1","gl.rt":"w","gl.tx":"/checkout",)"
                   R"("http.method":"GET","http.status":"500","php.sapi":"fpm-fcgi"}}]})");
  EXPECT_TRUE(statsd.waitForOutput("'gloamery.errors.web': 1", 20s)) << statsd.output() << d.stderrText();
  // Only the error series is waited for; the checks below all read this one copy of the output.
  const std::string seen = statsd.output();
  EXPECT_NE(seen.find("'gloamery.requests.web': 1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("'gloamery.response.web': [ 15 ]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("'statsd.bad_lines_seen': 0"), std::string::npos) << seen;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15s), 0);
  std::system(("rm -rf " + dir).c_str());
}

TEST(StatsdE2E, AnUnusableStatsdAddressEndsStartUp) {
  std::string dir = testing::makeTempDir("gl-e2e-statsd");
  for (const char* option : {"-statsd", "-dogstatsd"}) {
    // With "-dryrun" no backend has to be given, so the address is the only setting here meant to
    // fail.
    DaemonProcess d(kBinary, {"-address", dir + "/x.sock", option, "not a valid::addr", "-dryrun"});
    EXPECT_EQ(d.wait(10s), 1) << option;
    // Both options report the fault as a "statsd address". The text after the colon, which gives
    // the reason, is left open.
    EXPECT_NE(d.stderrText().find("statsd address \"not a valid::addr\": "), std::string::npos) << d.stderrText();
    EXPECT_NE(access((dir + "/x.sock").c_str(), F_OK), 0) << "nothing was started";
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace gl::e2e
