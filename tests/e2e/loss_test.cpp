// End to end: nothing is lost between the socket and the backend. The load
// generator sends messages at full speed with many connections at once;
// the daemon gets SIGTERM the moment the last one was read (its queues are
// then still full), and the requests the backend received, summed over
// every submission, application and service, and the "measurements" of the
// debug section, must equal the messages sent.
#include <signal.h>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "daemon_process.h"
#include "fake_backend.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kLoadgen = std::string(GL_BINARY_DIR) + "/tools/loadgen/loadgen";

struct Received {
  int64_t requests = 0;      // summed over submissions, applications, services
  int64_t external = 0;      // the same for the services of outgoing calls
  int64_t measurements = 0;  // the debug section's count, the highest seen
  int submissions = 0;
};

Received received(const std::vector<testing::RecordedRequest>& requests) {
  Received r;
  for (const auto& req : requests) {
    const auto* meta = req.part("metadata");
    if (req.path != "/api/performance/multipart" || !meta) continue;
    ++r.submissions;
    simdjson::dom::parser parser;
    simdjson::dom::element m;
    if (parser.parse(meta->content).get(m) != simdjson::SUCCESS) continue;
    int64_t count = 0;
    if (m["debug"]["measurements"].get(count) == simdjson::SUCCESS) r.measurements = std::max(r.measurements, count);
    simdjson::dom::array apps;
    if (m["apps"].get(apps) != simdjson::SUCCESS) continue;
    for (auto k : apps) {
      std::string_view key;
      if (k.get(key) != simdjson::SUCCESS) continue;
      const auto* part = req.part(key);
      if (!part || !part->decoded) continue;
      simdjson::dom::parser appParser;
      simdjson::dom::object services;
      if (appParser.parse(*part->decoded)[key]["services"].get(services) != simdjson::SUCCESS) continue;
      for (auto [name, s] : services) {
        int64_t n = 0;
        if (s["requests"].get(n) != simdjson::SUCCESS) continue;
        // Outgoing HTTP calls of the traces are services of their own.
        (std::string_view(name).find("[external]") != std::string_view::npos ? r.external : r.requests) += n;
      }
    }
  }
  return r;
}

TEST(LossE2E, EveryMessageSentReachesTheBackendThroughSigterm) {
  struct Case {
    std::string corpus;
    int messages;
  } cases[] = {{"measurement", 3000}, {"full", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corpus);
    testing::FakeBackend backend;
    std::string dir = testing::makeTempDir("gl-e2e-loss");
    std::string socket = dir + "/gloameryd.sock";
    DaemonProcess daemon(GLOAMERYD_BINARY, {"-address", socket, "-server", backend.url(), "-server-cert",
                                            backend.certFile(), "-hostname", "e2e-host"});
    ASSERT_TRUE(waitForSocket(socket, 10s)) << daemon.stderrText();
    DaemonProcess load(kLoadgen, {"-address", socket, "-corpus", c.corpus, "-messages", std::to_string(c.messages),
                                  "-connections", "64", "-threads", "2", "-variety", "200", "-services", "5",
                                  "-transactions", "8", "-apps", "2", "-kv"});
    ASSERT_EQ(load.wait(120s), 0) << load.stdoutText() << load.stderrText();
    EXPECT_NE(load.stdoutText().find("ok=" + std::to_string(c.messages) + " "), std::string::npos)
        << load.stdoutText();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0) << daemon.stderrText();
    Received r = received(backend.requests());
    EXPECT_GE(r.submissions, 1);
    EXPECT_EQ(r.requests, c.messages) << daemon.stderrText();
    EXPECT_EQ(r.measurements, c.messages);
    if (c.corpus == "measurement") {
      EXPECT_EQ(r.external, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
}

}  // namespace
}  // namespace gl::e2e
