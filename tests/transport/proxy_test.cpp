// The sender through a real HTTP proxy: tinyproxy with Basic authentication
// in front of the fake HTTPS backend, so every request is a CONNECT tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sender_fixture.h"

extern char** environ;

namespace gl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cr_t-Pw.9";  // tinyproxy accepts few special characters
constexpr const char* kPasswordInUrl = "s3cr%5Ft-Pw.9";  // percent-encoded in the address

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// tinyproxy in the foreground on a free loopback port, allowed to tunnel to
// one port only; stopped with SIGTERM when the object goes.
class Tinyproxy {
 public:
  explicit Tinyproxy(int backendPort) {
    dir_ = testing::makeTempDir("gl-tinyproxy");
    port_ = closedPort();
    std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\n"
                                             << "Listen 127.0.0.1\n"
                                             << "Timeout 30\n"
                                             << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
                                             << "LogLevel Info\n"
                                             << "MaxClients 20\n"
                                             << "Allow 127.0.0.1\n"
                                             << "BasicAuth " << kUser << " " << kPassword << "\n"
                                             << "ConnectPort " << backendPort << "\n";
    std::string conf = dir_ + "/tinyproxy.conf";
    std::string out = dir_ + "/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {kTinyproxy, "-d", "-c", conf.c_str(), nullptr};
    int rc = posix_spawn(&pid_, kTinyproxy, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !canConnect(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool running() const { return pid_ > 0 && canConnect(port_); }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_ + "/tinyproxy.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class ProxyTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    proxy_ = std::make_unique<Tinyproxy>(backend.port());
    ASSERT_TRUE(proxy_->running()) << "tinyproxy did not start";
    conf.VerbosityLevel = 4;  // every line the sender could write
  }

  std::string proxyUrl(const std::string& password) const {
    return "http://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(proxy_->port());
  }

  void expectNoPasswordLogged() {
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kPasswordInUrl), std::string::npos) << line;
    }
  }

  std::unique_ptr<Tinyproxy> proxy_;
};

TEST_F(ProxyTest, TunnelsThroughTheProxyWithBasicAuth) {
  auto s = settingsFor(backend);
  s.Proxy = proxyUrl(kPasswordInUrl);
  s.Debug = true;
  s.RetryMechanism = HttpRetryBuffered;
  // A NO_PROXY in the environment must not route around the configured proxy.
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  auto sender = makeSender(s);
  ASSERT_NE(sender, nullptr);
  auto got = sender->send("through the tunnel", "/api/crash", {{"Content-Type", "application/json"}});
  auto again = sender->send("second", "/api/crash", {{"Content-Type", "application/json"}});
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(again) << again.error().text();

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "through the tunnel");
  EXPECT_FALSE(reqs[0].hasHeader("Proxy-Authorization")) << "credentials belong to the proxy only";
  EXPECT_NE(proxy_->log().find("CONNECT 127.0.0.1:" + std::to_string(backend.port())), std::string::npos)
      << proxy_->log();
  EXPECT_TRUE(logs.contains("Using HTTP Proxy: http://alice:xxxxx@127.0.0.1:" + std::to_string(proxy_->port())));
  expectNoPasswordLogged();
}

TEST_F(ProxyTest, WrongPasswordIsAConnectionErrorAndStaysOutOfTheLog) {
  auto s = settingsFor(backend);
  s.Proxy = proxyUrl("wrong-" + std::string(kPasswordInUrl));
  auto sender = makeSender(s);
  ASSERT_NE(sender, nullptr);
  auto got = sender->send("x", "/api/crash", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().retryable());
  EXPECT_EQ(sender->TotalBackendErrors.ConnectionErrors.load(), 1u);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(logs.contains("HTTP-Error: "));
  expectNoPasswordLogged();
}

}  // namespace
}  // namespace gl
