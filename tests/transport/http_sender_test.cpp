#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sender_fixture.h"
#include "transport/request_queue.h"

namespace gl {

int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

using namespace std::chrono_literals;
using testing::Reply;

uint32_t get(const std::atomic<uint32_t>& c) { return c.load(); }

TEST_F(SenderTest, PostsBodyAndHeadersAndReturnsTheAnswer) {
  backend.setReply({.status = 200, .body = R"({"ok":true})"});
  auto sender = makeSender();
  auto got = sender->send("the body", "/api/crash", {{"content-type", "application/json"}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"ok":true})");

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/crash");
  EXPECT_EQ(reqs[0].body, "the body");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Gloamery Profiler Daemon (cpp) 1.9.36");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Gloamery-Request-Delay"), "0");
  EXPECT_FALSE(reqs[0].hasHeader("Expect"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SenderTest, NoContentTypeUnlessTheCallerGivesOne) {
  auto sender = makeSender();
  ASSERT_TRUE(sender->send("{}", "/api/daemon-partner-claims", {{"X-Profiler-PartnerClaimKey", "0123456789abcdef"}}));
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].header("X-Profiler-Partnerclaimkey"), "0123456789abcdef");
}

TEST_F(SenderTest, ClassifiesAnswersByStatus) {
  enum Kind { Ok, Client, Server };
  struct Case {
    int status;
    Kind kind;
  };
  const Case cases[] = {{200, Ok}, {204, Ok}, {302, Ok}, {399, Ok},     {400, Client},
                        {404, Client}, {413, Client}, {499, Client}, {500, Server}, {503, Server}};
  auto sender = makeSender();
  for (const auto& c : cases) {
    sender->BackendFails = 5;
    BackendErrors before = sender->TotalBackendErrors;
    backend.setReply({.status = c.status, .body = c.status == 204 ? "" : "answer", .contentType = "text/plain"});
    auto got = sender->send("x", "/p", {});
    BackendErrors& after = sender->TotalBackendErrors;
    SCOPED_TRACE(c.status);
    switch (c.kind) {
      case Ok:
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(get(sender->BackendFails), 0u);
        EXPECT_EQ(after.total(), before.total());
        break;
      case Client:
        ASSERT_FALSE(got);
        ASSERT_NE(got.error().httpError(), nullptr);
        EXPECT_EQ(got.error().httpError()->StatusCode, c.status);
        EXPECT_EQ(got.error().text(), "HTTP Error Status Code " + std::to_string(c.status) + " at path /p");
        EXPECT_FALSE(got.error().retryable());
        EXPECT_EQ(get(after.ClientErrors), get(before.ClientErrors) + 1);
        EXPECT_EQ(get(sender->BackendFails), 6u);
        break;
      case Server:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().retryable());
        EXPECT_FALSE(got.error().text().empty());
        EXPECT_EQ(get(after.ServerErrors), get(before.ServerErrors) + 1);
        EXPECT_EQ(get(sender->BackendFails), 6u);
        break;
    }
  }
  EXPECT_EQ(get(sender->RecentBackendErrors.ClientErrors), 4u);
  EXPECT_EQ(get(sender->RecentBackendErrors.ServerErrors), 2u);
  EXPECT_TRUE(sender->hasRecentBackendErrors());
  sender->resetRecentErrors();
  EXPECT_FALSE(sender->hasRecentBackendErrors());
  EXPECT_EQ(sender->TotalBackendErrors.total(), 6u) << "the totals are never reset";
}

TEST_F(SenderTest, BackendDownAfterElevenFailuresInARow) {
  auto sender = makeSender();
  backend.setReply({.status = 502});
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(sender->send("x", "/p", {}));
  EXPECT_FALSE(sender->backendDown());
  ASSERT_FALSE(sender->send("x", "/p", {}));
  EXPECT_TRUE(sender->backendDown());
  backend.setReply({.status = 200});
  ASSERT_TRUE(sender->send("x", "/p", {}));
  EXPECT_FALSE(sender->backendDown());
}

TEST_F(SenderTest, ClientErrorBodyLogging) {
  struct Case {
    const char* what;
    const char* contentType;
    bool debug;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"JSON body on a line of its own", "application/json", false,
       {R"({"error":"nope"})", "HTTP-Error [404] calling '/api/x': "}},
      {"other type inline", "text/plain", false, {R"(HTTP-Error [404] calling '/api/x': {"error":"nope"})"}},
      {"JSON with charset is another type", "application/json; charset=utf-8", false,
       {R"(HTTP-Error [404] calling '/api/x': {"error":"nope"})"}},
      {"debug: always on its own line", "text/plain", true,
       {R"({"error":"nope"})", "HTTP-Error [404] calling '/api/x': "}},
  };
  for (const auto& c : cases) {
    auto s = settingsFor(backend);
    s.Debug = c.debug;
    auto sender = makeSender(s);
    backend.setReply({.status = 404, .body = R"({"error":"nope"})", .contentType = c.contentType});
    logs.clear();
    ASSERT_FALSE(sender->send("x", "/api/x", {}));
    EXPECT_EQ(logs.messages(), c.want) << c.what;
    for (const auto& line : logs.lines()) EXPECT_TRUE(line.starts_with("[gloamery-daemon] ")) << line;
  }
}

TEST_F(SenderTest, ServerErrorLogsStatusPathAndBody) {
  auto sender = makeSender();
  backend.setReply({.status = 503, .body = "maintenance", .contentType = "text/plain"});
  auto got = sender->send("x", "/api/performance/multipart", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"HTTP-Error [503] calling '/api/performance/multipart': maintenance"});
  EXPECT_EQ(sprintf("%s", got.error()), got.error().text());
}

TEST_F(SenderTest, TransportFailuresAreCountedAndRetryable) {
  struct Case {
    const char* what;
    bool timeout;
  };
  for (const Case& c : {Case{"refused", false}, Case{"time-out", true}}) {
    auto s = settingsFor(backend);
    if (!c.timeout) s.BaseAddr = "https://127.0.0.1:" + std::to_string(closedPort());
    auto sender = makeSender(s);
    if (c.timeout) {
      sender->setAttemptTimeout(200ms);
      backend.setReply({.status = 200, .delay = 1500ms});
    }
    logs.clear();
    auto got = sender->send("x", "/p", {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().retryable()) << c.what;
    EXPECT_EQ(get(sender->TotalBackendErrors.Timeouts), c.timeout ? 1u : 0u) << c.what;
    EXPECT_EQ(get(sender->TotalBackendErrors.ConnectionErrors), c.timeout ? 0u : 1u) << c.what;
    EXPECT_EQ(get(sender->RecentBackendErrors.Timeouts), c.timeout ? 1u : 0u) << c.what;
    EXPECT_EQ(get(sender->BackendFails), 1u) << c.what;
    auto msgs = logs.messages();
    ASSERT_EQ(msgs.size(), 1u) << c.what;
    EXPECT_EQ(msgs[0], "HTTP-Error: " + got.error().text()) << c.what;
    EXPECT_TRUE(msgs[0].starts_with("HTTP-Error: Post \"" + s.BaseAddr + "/p\": ")) << msgs[0];
  }
}

TEST_F(SenderTest, DryRunSendsNothing) {
  for (bool debug : {false, true}) {
    auto s = settingsFor(backend);
    s.DryRun = true;
    s.Debug = debug;
    auto sender = makeSender(s);
    logs.clear();
    const std::string key = "glmAabcdefghijklmnopqrstuv123abc";
    auto got = sender->send("payload for " + key, "/api/profile/create", {{"X-Profiler-Key", key}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Running in dry mode");
    EXPECT_FALSE(got.error().retryable());
    if (debug) {
      EXPECT_EQ(logs.lines().size(), 1u);
      EXPECT_TRUE(logs.contains("sender: "));
      EXPECT_TRUE(logs.contains("payload for glmA***123abc")) << logs.lines()[0];
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SenderTest, DryRunDumpHidesMultipartKeys) {
  auto s = settingsFor(backend);
  s.DryRun = true;
  s.Debug = true;
  auto sender = makeSender(s);
  const std::string key = "an-unprefixed-api-key-0001";
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"apiKey\":\"" + key +
                     "\"}\r\n--b\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\nH4sI\r\n--b--\r\n";
  ASSERT_FALSE(sender->send(body, "/api/profile/create/multipart", {}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].find(key), std::string::npos) << logs.lines()[0];
  EXPECT_TRUE(logs.contains("***y-0001"));
}

TEST_F(SenderTest, RequestDelayCountsWholeSecondsSinceCreation) {
  auto sender = makeSender();
  RequestData req = RequestData::create("x", "/p", {{"Gloamery-Request-Delay", "7"}}, nullptr);
  req.CreatedAt -= std::chrono::milliseconds(65700);
  ASSERT_TRUE(sender->attempt(req));
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Gloamery-Request-Delay"), "65");
}

TEST_F(SenderTest, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  auto sender = makeSender();
  auto got = sender->send("x", "/api/profile/create", {{"X-Profiler-Op", "GET /a\r\nX-Evil: 1"}});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().retryable());
  EXPECT_EQ(got.error().httpError(), nullptr);
  EXPECT_EQ(sender->TotalBackendErrors.total(), 0u);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SenderTest, InvalidAddressIsAPlainError) {
  auto s = settingsFor(backend);
  s.BaseAddr = "https://exa mple.com";
  auto sender = makeSender(s);
  auto got = sender->send("x", "/p", {});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().retryable());
  EXPECT_EQ(sender->TotalBackendErrors.total(), 0u);
  EXPECT_EQ(get(sender->BackendFails), 0u);
}

TEST_F(SenderTest, KeptAliveConnectionIsReused) {
  auto sender = makeSender();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender->send("x", "/p", {}));
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);
}

TEST_F(SenderTest, ConcurrentSendsShareOneSender) {
  auto sender = makeSender();
  backend.setReply({.status = 200, .body = "ok"});
  backend.setReply("/fail", {.status = 500, .body = "no"});
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        bool fail = (t + i) % 3 == 0;
        auto got = sender->send("body", fail ? "/fail" : "/ok", {{"X-Thread", std::to_string(t)}});
        (got ? ok : failed)++;
        if (got) {
          EXPECT_EQ(*got, "ok");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok + failed, kThreads * kEach);
  EXPECT_EQ(backend.requests().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(get(sender->TotalBackendErrors.ServerErrors), static_cast<uint32_t>(failed.load()));
  for (const auto& m : logs.messages()) {
    if (m.starts_with("HTTP-Error: ")) ADD_FAILURE() << m;
  }
}

TEST_F(SenderTest, ProxySettingsInTheEnvironmentAreIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, dead.c_str(), 1);
  auto sender = makeSender();
  auto got = sender->send("x", "/p", {});
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_EQ(backend.requests().size(), 1u);
}

// --- start-up and certificates ---------------------------------------------

TEST_F(SenderTest, MissingCertificateFileIsAStartUpError) {
  auto s = settingsFor(backend);
  s.ServerCertFile = "/nonexistent/dir/cert.pem";
  auto made = HttpSender::create(s, senderLog());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message.find("/nonexistent/dir/cert.pem"), std::string::npos) << made.error().Message;
}

// A file without a usable certificate would fail every request much later
// with a verification error: it is refused when the sender is built.
TEST_F(SenderTest, CertificateFileWithoutCertificatesIsAStartUpError) {
  std::string dir = testing::makeTempDir("gl-cert-test");
  const std::pair<const char*, std::string> files[] = {
      {"a key only", "just some text\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"DER or other binary", std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9)},
      {"a broken certificate block", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"},
      {"empty", ""},
  };
  for (const auto& [what, content] : files) {
    std::string path = dir + "/no-certs.pem";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto s = settingsFor(backend);
    s.ServerCertFile = path;
    auto made = HttpSender::create(s, senderLog());
    ASSERT_FALSE(made) << what;
    EXPECT_EQ(made.error().Message, "the server certificate file " + path +
                                        " holds no PEM certificate (a \"-----BEGIN CERTIFICATE-----\" block that parses)")
        << what;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SenderTest, CertificateTrust) {
  struct Case {
    const char* what;
    std::string certFile;
    bool insecure;
    bool works;
  };
  const Case cases[] = {
      {"self-signed root via server-cert", backend.certFile(), false, true},
      {"system roots only", "", false, false},
      {"insecure", "", true, true},
  };
  for (const auto& c : cases) {
    auto s = settingsFor(backend);
    s.ServerCertFile = c.certFile;
    s.Insecure = c.insecure;
    auto sender = makeSender(s);
    ASSERT_NE(sender, nullptr) << c.what;
    auto got = sender->send("x", "/p", {});
    EXPECT_EQ(got.has_value(), c.works) << c.what << ": " << (got ? "" : got.error().text());
    if (!c.works) {
      EXPECT_EQ(get(sender->TotalBackendErrors.ConnectionErrors), 1u) << c.what;
    }
  }
}

TEST_F(SenderTest, CertificateNameMismatchPointsToTroubleshooting) {
  testing::FakeBackend wrongName({.certNames = {"backend.example.com"}});
  auto sender = makeSender(settingsFor(wrongName));
  ASSERT_FALSE(sender->send("x", "/p", {}));
  auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].starts_with("HTTP-Error: ")) << msgs[0];
  EXPECT_EQ(msgs[1], "See https://docs.gloamery.io/troubleshooting/daemon");
}

TEST_F(SenderTest, InvalidProxyIsAStartUpErrorWithoutThePassword) {
  auto s = settingsFor(backend);
  s.Proxy = "ftp://bob:hunter2@proxy.local:21";
  auto made = HttpSender::create(s, senderLog());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message, "Invalid proxy url given: ftp://bob:xxxxx@proxy.local:21");
}

TEST_F(SenderTest, BufferedMechanismChecksTheBackendAddress) {
  auto s = settingsFor(backend);
  s.RetryMechanism = HttpRetryBuffered;
  conf.VerbosityLevel = 3;
  auto sender = makeSender(s);
  ASSERT_NE(sender, nullptr);
  EXPECT_TRUE(sender->proxyMode());
  EXPECT_TRUE(logs.contains("Proxy mode detected"));
  EXPECT_TRUE(logs.contains("HTTP retry config: &{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 "
                            "MaxRetries:3 RetryIntervalSeconds:10 RequestTtlSeconds:30}"));
  // A request that succeeds at once never touches the buffer.
  EXPECT_TRUE(sender->send("x", "/p", {}));
  EXPECT_EQ(sender->requestQueue()->size(), 0u);

  s.BaseAddr = "https://exa mple.com";
  auto made = HttpSender::create(s, senderLog());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message, "Invalid profiler url given: https://exa mple.com");
}

}  // namespace
}  // namespace gl
