// End to end, with the test build of the daemon (GLOAMERYD_TEST_* settings):
// a backend outage survived by the retry buffer, and faults that end the
// daemon with a crash report.
#include <signal.h>

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "daemon_process.h"
#include "fake_backend.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the test build of the daemon from outside: messages go in through its Unix socket, and
// the results are read from the requests a fake backend recorded, the exit status and the stderr
// log. `measurement` builds the input and `transactionCounts` reads the same transactions back out
// of an upload, so both depend on the same `kKey` and the service name "shop". The fixture gives
// each test its own backend, directory and socket path, and `start` passes the GLOAMERYD_TEST_*
// settings that shorten intervals or plant a fault. `crashReport` unpacks the body that a dying
// daemon posts to /api/crash.
const char* kTestBinary = GLOAMERYD_TEST_BINARY;
const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";
constexpr std::string_view kMeasurementsPath = "/api/performance/multipart";

// A request without a full trace: its root span becomes one measurement.
std::string measurement(const std::string& transaction, int status = 200) {
  // `transaction` is pasted into the JSON without escaping, so it must hold no quotes or
  // backslashes. The status is written as a JSON string, not a number.
  return R"({"type":"t2","payload":[{"s":"1","t":"2","ts":0,"d":15000,"ms":0,"mc":0,"n":"php","l":0,"a":{"gl.key":")" +
         kKey + R"(","gl.s":"shop","gl.web":"1","gl.rt":"w","gl.tx":")" + transaction +
         R"(","http.method":"GET","http.status":")" + std::to_string(status) + R"(","php.sapi":"fpm-fcgi"}}]})";
}

// Requests per transaction in one measurements request's part.
std::map<std::string, int64_t> transactionCounts(const testing::RecordedRequest& r) {
  // A missing part, an undecoded one and JSON without the expected path all give an empty map, so
  // callers see "no transactions" rather than an error.
  std::map<std::string, int64_t> out;
  const auto* part = r.part(kKey);
  if (!part || !part->decoded) return out;
  simdjson::dom::parser parser;
  simdjson::dom::object operations;
  // simdjson carries an error through the chained lookups, so the one check at the end covers the
  // parse and each key. `operations` points into `parser`, which has to stay alive during the loop
  // below.
  if (parser.parse(*part->decoded)[kKey]["services"]["shop"]["operations"].get(operations) != simdjson::SUCCESS)
    return out;
  for (auto [name, op] : operations) {
    int64_t n = 0;
    if (op["requests"].get(n) == simdjson::SUCCESS) out[std::string(name)] += n;
  }
  return out;
}

class ResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("gl-e2e-res");
    socket_ = dir_ + "/gloameryd.sock";
  }
  // The tests hold the daemon in a local variable, so its object is gone before the directory with
  // its socket is removed.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::unique_ptr<DaemonProcess> start(std::vector<std::string> env) {
    std::vector<std::string> args = {"-address", socket_, "-server", backend_.url(), "-server-cert",
                                     backend_.certFile(), "-hostname", "e2e-host", "-debug"};
    auto d = std::make_unique<DaemonProcess>(kTestBinary, args, std::move(env));
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The process object is returned even when the socket never appeared.
    EXPECT_TRUE(waitForSocket(socket_, 10s)) << d->stderrText();
    return d;
  }

  // Keeps the order in which the backend lists its requests; the monitor fault test relies on it
  // when it takes index 1 as the flush.
  std::vector<testing::RecordedRequest> requestsTo(std::string_view path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : backend_.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
  }

  testing::FakeBackend backend_;
  std::string dir_, socket_;
};

const std::string kAnswerEverySecond = R"({"ok":true,"rev":1,"config":{")" + kKey +
                                       R"(":{"realtime":true,"tx_details":true}},"submit_interval":1})";

TEST_F(ResilienceTest, AnOutageOfThreeRetryIntervalsLosesNoInterval) {
  const testing::Reply accept{.status = 200, .body = kAnswerEverySecond};
  backend_.setReply(std::string(kMeasurementsPath), accept);
  auto d = start({"GLOAMERYD_TEST_RETRY=direct:1", "GLOAMERYD_TEST_FIRST_TICK=1"});
  sendUnix(socket_, measurement("/before"));
  // The outage may begin only once the one-second tick is in force; otherwise the three seconds
  // below might not span several intervals.
  ASSERT_TRUE(d->waitForLog("Updating monitor timer tick to 1 seconds", 10s)) << d->stderrText();

  // Three retry intervals without an answer below 500: every interval made
  // meanwhile goes to the retry buffer.
  backend_.setReply({.status = 503, .body = "maintenance"});
  backend_.setReply(std::string(kMeasurementsPath), {.status = 503, .body = "maintenance"});
  // Starting with "/before" makes the size 1, so the names run "/outage-1", "/outage-2" and so on
  // without repeats. With 150 ms between them, three seconds yield at most 20.
  std::set<std::string> sent = {"/before"};
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    std::string tx = "/outage-" + std::to_string(sent.size());
    sendUnix(socket_, measurement(tx));
    sent.insert(tx);
    std::this_thread::sleep_for(150ms);
  }
  backend_.setReply({.status = 200, .body = "{}"});
  backend_.setReply(std::string(kMeasurementsPath), accept);

  // Each transaction arrives in exactly one accepted interval.
  auto accepted = [&] {
    std::map<std::string, int64_t> counts;
    for (const auto& r : requestsTo(kMeasurementsPath)) {
      // An interval that was refused and later retried is recorded once per attempt; only the
      // attempt answered with 200 counts as delivered.
      if (r.replyStatus != 200) continue;
      for (const auto& [tx, n] : transactionCounts(r)) counts[tx] += n;
    }
    return counts;
  };
  // Compares only the number of distinct transactions. Whether one was delivered twice is checked
  // after the daemon has exited, when no further upload can change the counts.
  ASSERT_TRUE(eventually([&] { return accepted().size() == sent.size(); })) << d->stderrText();
  std::this_thread::sleep_for(1500ms);  // one more retry cycle and tick: nothing arrives twice
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(15s), 0) << d->stderrText();
  for (const auto& [tx, n] : accepted()) EXPECT_EQ(n, 1) << tx;
  EXPECT_EQ(accepted().size(), sent.size());

  size_t refused = 0, retried = 0;
  for (const auto& r : requestsTo(kMeasurementsPath)) {
    refused += r.replyStatus == 503;
    // An accepted interval counts as retried when its delay header is anything but "0". The bounds
    // below are minimums because the exact number of attempts depends on timing.
    retried += r.replyStatus == 200 && r.header("Gloamery-Request-Delay") != "0";
  }
  EXPECT_GE(refused, 3u);
  EXPECT_GE(retried, 2u) << "intervals of the outage came back through the retry buffer";
  EXPECT_NE(d->stderrText().find("[HTTP retry] Retry failed on try 3 - requeueing request"), std::string::npos);
}

// The crash report the backend received.
struct CrashSeen {
  std::string msg, server, file;
  int64_t line = 0;
  std::vector<std::string> apps;
  bool appsIsArray = false;
};

CrashSeen crashReport(const testing::RecordedRequest& r) {
  CrashSeen c;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(r.body).get(doc) != simdjson::SUCCESS) return c;
  // `text` points into the parser's memory; assigning it to the string members copies it before
  // the parser goes away.
  std::string_view text;
  if (doc["msg"].get(text) == simdjson::SUCCESS) c.msg = text;
  if (doc["server"].get(text) == simdjson::SUCCESS) c.server = text;
  if (doc["file"].get(text) == simdjson::SUCCESS) c.file = text;
  if (doc["line"].get(c.line) != simdjson::SUCCESS) c.line = 0;
  simdjson::dom::array apps;
  c.appsIsArray = doc["apps"].get(apps) == simdjson::SUCCESS;
  if (c.appsIsArray)
    for (auto a : apps) c.apps.emplace_back(std::string_view(a));
  return c;
}

TEST_F(ResilienceTest, AFaultInTheMonitorFlushesReportsAndEndsTheDaemon) {
  backend_.setReply(std::string(kMeasurementsPath), {.status = 200, .body = kAnswerEverySecond});
  auto d = start({"GLOAMERYD_TEST_FAULT=monitor:2"});
  sendUnix(socket_, measurement("/first"));
  // The first interval must be answered before the second message is sent: that leaves "/second"
  // alone in the flush and gives the crash report a configured key to list in `apps`.
  ASSERT_TRUE(d->waitForLog("Updating configuration", 10s)) << d->stderrText();
  sendUnix(socket_, measurement("/second"));  // recorded, then the fault
  // The shell's convention for death by signal: SIGABRT is 6 on Linux, so the status is 134.
  EXPECT_EQ(d->wait(20s), 128 + SIGABRT) << d->stderrText();

  auto measurements = requestsTo(kMeasurementsPath);
  ASSERT_EQ(measurements.size(), 2u) << "the first interval and the flush";
  EXPECT_EQ(transactionCounts(measurements[1]), (std::map<std::string, int64_t>{{"/second", 1}}));
  auto crashes = requestsTo("/api/crash");
  ASSERT_EQ(crashes.size(), 1u) << d->stderrText();
  EXPECT_EQ(crashes[0].header("Content-Type"), "application/json");
  CrashSeen c = crashReport(crashes[0]);
  EXPECT_TRUE(c.msg.starts_with("Daemon panic in monitor (")) << c.msg;
  EXPECT_NE(c.msg.find("): std::logic_error: injected fault: stack trace:"), std::string::npos) << c.msg;
  EXPECT_TRUE(c.file.ends_with("fault.cpp")) << "where the injected fault is thrown: " << c.file;
  EXPECT_GT(c.line, 0);
  EXPECT_NE(c.msg.find("gl::Monitor::handleMeasurement"), std::string::npos) << c.msg;
  EXPECT_TRUE(c.server.starts_with("e2e-host")) << "the configured server name (made unique for the host)";
  EXPECT_EQ(c.apps, std::vector<std::string>{kKey});
  EXPECT_NE(d->stderrText().find(c.msg), std::string::npos) << "the logged line is the reported one";
  // If the flush line is missing, `find` gives npos, the largest value, and the comparison fails.
  // A missing panic line is caught by the check before this one.
  EXPECT_LT(d->stderrText().find("Flushing remaining data to backend"), d->stderrText().find("Daemon panic in"));
}

TEST_F(ResilienceTest, AFaultInASubmissionReportsWithoutFlushing) {
  auto d = start({"GLOAMERYD_TEST_FAULT=submitAggregations:1"});
  sendUnix(socket_, measurement("/first"));  // submitted at once: the fault
  EXPECT_EQ(d->wait(20s), 128 + SIGABRT) << d->stderrText();
  // The fault strikes before the first upload reaches the backend, so even a single recorded
  // request here would mean that data was sent.
  EXPECT_TRUE(requestsTo(kMeasurementsPath).empty()) << "no flush after a failed submission";
  auto crashes = requestsTo("/api/crash");
  ASSERT_EQ(crashes.size(), 1u) << d->stderrText();
  CrashSeen c = crashReport(crashes[0]);
  EXPECT_TRUE(c.msg.starts_with("Daemon panic in submitAggregations (")) << c.msg;
  EXPECT_TRUE(c.appsIsArray) << crashes[0].body;
  EXPECT_TRUE(c.apps.empty()) << "no configuration answer yet: " << crashes[0].body;
  EXPECT_EQ(d->stderrText().find("Flushing remaining data"), std::string::npos);
}

TEST_F(ResilienceTest, ASegmentationFaultIsLoggedAndReported) {
  auto d = start({"GLOAMERYD_TEST_FAULT=monitor:1:segv"});
  sendUnix(socket_, measurement("/first"));
  EXPECT_EQ(d->wait(20s), 128 + SIGSEGV) << d->stderrText();
  const std::string log = d->stderrText();
  // The later searches start at this position, so text logged before the panic line cannot satisfy
  // them.
  const size_t line = log.find("Daemon panic in monitor (");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("): signal SIGSEGV: segmentation violation addr=0x8 pc=0x", line), std::string::npos) << log;
  EXPECT_NE(log.find("faultPoint", line), std::string::npos) << "the stack names the faulting function";
  auto crashes = requestsTo("/api/crash");
  ASSERT_EQ(crashes.size(), 1u) << log;
  CrashSeen c = crashReport(crashes[0]);
  EXPECT_TRUE(c.msg.starts_with("Daemon panic in monitor (")) << c.msg;
  EXPECT_NE(c.msg.find("signal SIGSEGV"), std::string::npos);
  EXPECT_TRUE(c.file.ends_with("fault.cpp")) << c.file;
}

}  // namespace
}  // namespace gl::e2e
