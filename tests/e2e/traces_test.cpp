// End to end: kept traces reach the fake backend. Sampled traces go in a
// trace batch after the configuration answer chose the strategy, developer
// traces go up one by one at once, and the extension's "tracepoints" query
// is answered with the rules of the last answer.
#include <gtest/gtest.h>
#include <simdjson.h>

#include "daemon_process.h"
#include "fake_backend.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

// The configuration entry, the metadata and the batch part are all found by this one key. The last
// test also spells out its first four and last six characters in a log line (glmA***1b2c3d), so a
// new key needs a new text there.
const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";

// A full trace of `transaction` (a call graph with two entries, so it
// becomes a profile): the root span, then `children` (JSON objects).
std::string fullTrace(const std::string& transaction, int64_t durationUs, const std::string& rootExtra = "",
                      const std::vector<std::string>& children = {}) {
  // The duration is used three times: in the trace id, as the root's length and as the wall time
  // of main(). Traces of one test need different durations to have different ids. The j delimiters
  // let the raw string contain the quote right after main(), which would otherwise end it.
  std::string out = R"({"type":"t2","payload":[{"s":"1","t":"trace-)" + std::to_string(durationUs) +
                    R"(","ts":0,"d":)" + std::to_string(durationUs) +
                    R"j(,"ms":1048576,"mc":0,"n":"php","l":0,"data":{"main()":{"ct":1,"wt":)j" +
                    std::to_string(durationUs) + R"j(},"main()==>f":{"ct":2,"wt":10}},"a":{"gl.key":")j" + kKey +
                    R"(","gl.s":"shop","gl.web":"1","gl.rt":"w","gl.tx":")" + transaction +
                    R"(","mode":"2","http.method":"GET","http.status":"200","php.sapi":"fpm-fcgi")" + rootExtra + "}}";
  // Without children a single twig span hangs under root span 1. rootExtra has already gone into
  // the root's attributes, right after another member, so it has to start with a comma.
  if (children.empty()) {
    out += R"(,{"s":"2","t":"x","p":"1","ts":10,"d":20,"n":"twig","l":0,"a":{"template":"page.twig"}})";
  }
  for (const auto& c : children) out += "," + c;
  return out + "]}";
}

// The root span alone, without call graph: a measurement only.
std::string measurementOnly() {
  return R"({"type":"t2","payload":[{"s":"1","t":"m","ts":0,"d":1000,"n":"php","l":0,"a":{"gl.key":")" + kKey +
         R"(","gl.s":"shop","gl.web":"1","gl.tx":"/first","php.sapi":"fpm-fcgi"}}]})";
}

// num_keep_traces is 2, so the three traces of the first test leave one behind. The boost names no
// rate and comes back from the tracepoint query with sample_rate 100.
const std::string kAnswer = R"({"ok":true,"rev":3,"rateLimit":10,"config":{")" + kKey +
                            R"(":{"realtime":true,"tx_details":true,"num_keep_traces":2,"num_max_spans":1510,)"
                            R"("max_num_stacktraces":5,"traces_batch":25,"lockdown":true,)"
                            R"("boosts":{"7":{"transaction":"/boosted","until_date":"2099-01-01T00:00:00Z",)"
                            R"("reference_id":"boost-7","enable_callgraph":true}},)"
                            R"("callbacks":{"1":{"c":"Cls","fn":"run"}}}}})";

class TracesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = gl::testing::makeTempDir("gl-e2e-traces");
    socket_ = dir_ + "/gloameryd.sock";
    backend_.setReply("/api/performance/multipart", {.status = 200, .body = kAnswer});
    daemon_ = std::make_unique<DaemonProcess>(
        GLOAMERYD_BINARY, std::vector<std::string>{"-address", socket_, "-server", backend_.url(), "-server-cert",
                                                   backend_.certFile(), "-hostname", "e2e-host", "-env", "staging",
                                                   "-debug"});
    // The tests write to the socket at once, so it must exist first. A fatal failure in SetUp
    // makes GoogleTest skip the test body.
    ASSERT_TRUE(waitForSocket(socket_, 10s)) << daemon_->stderrText();
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The first measurement is submitted at once; its answer configures the
  // application.
  void configure() {
    sendUnix(socket_, measurementOnly());
    ASSERT_TRUE(daemon_->waitForLog("Updating configuration for", 10s)) << daemon_->stderrText();
  }
  void stop() {
    // Once the wait succeeds the process has exited and can send nothing more, so a count of
    // requests taken afterwards is final.
    daemon_->signal(SIGTERM);
    ASSERT_EQ(daemon_->wait(15s), 0) << daemon_->stderrText();
  }
  // The path has to match in full: /api/profile/create is also the beginning of
  // /api/profile/create/multipart, and a prefix test would mix developer uploads with batches.
  std::vector<gl::testing::RecordedRequest> requestsTo(const std::string& path) {
    std::vector<gl::testing::RecordedRequest> out;
    for (auto& r : backend_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order, so the daemon object goes before the backend it talks
  // to.
  gl::testing::FakeBackend backend_;
  std::string dir_, socket_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(TracesTest, TwoSampledTracesArriveInABatchWithTheirMetadata) {
  configure();
  // The longest trace is neither first nor last, so the expected 300 before 200 shows an order by
  // duration and not by arrival.
  for (int64_t d : {100000, 300000, 200000}) sendUnix(socket_, fullTrace("/sampled", d));
  ASSERT_TRUE(daemon_->waitForLog("summarize log profile", 10s)) << daemon_->stderrText();
  // The wait above is for one log line although three traces were sent; the pause gives the rest
  // time to be handled before SIGTERM.
  std::this_thread::sleep_for(300ms);
  stop();

  auto batches = requestsTo("/api/profile/create/multipart");
  ASSERT_EQ(batches.size(), 1u) << daemon_->stderrText();
  const auto* metadata = batches[0].part("metadata");
  ASSERT_TRUE(metadata);
  simdjson::dom::parser parser;
  simdjson::dom::element meta;
  ASSERT_EQ(parser.parse(metadata->content).get(meta), simdjson::SUCCESS) << metadata->content;
  EXPECT_EQ(std::string_view(meta["apps"].at(0)["apiKey"]), kKey);
  EXPECT_EQ(int64_t(meta["apps"].at(0)["traces"]), 2);
  EXPECT_EQ(bool(meta["apps"].at(0)["hasNonDefaultOp"]), false);
  EXPECT_EQ(std::string_view(meta["env"]), "staging");
  // The host facts may follow the configured name ("e2e-host#...").
  EXPECT_TRUE(std::string_view(meta["server"]).starts_with("e2e-host")) << metadata->content;

  const auto* part = batches[0].part(kKey);
  ASSERT_TRUE(part && part->decoded);
  simdjson::dom::element traces;
  // simdjson keeps a parsed document inside its parser, so this second parse invalidates `meta`;
  // whatever is read from it has to come before.
  ASSERT_EQ(parser.parse(*part->decoded).get(traces), simdjson::SUCCESS) << *part->decoded;
  simdjson::dom::array list = traces;
  ASSERT_EQ(list.size(), 2u) << *part->decoded;
  for (auto t : list) {
    EXPECT_EQ(std::string_view(t["op"]), "/sampled");
    EXPECT_EQ(bool(t["ParsedCanary"]), true);
    EXPECT_TRUE(std::string_view(t["server"]).starts_with("e2e-host"));
    EXPECT_EQ(std::string_view(t["env"]), "staging");
  }
  // The two slowest extra traces (the transaction is not in "ops").
  EXPECT_EQ(int64_t(list.at(0)["wt"]), 300);
  // Durations are sent in microseconds and uploaded in milliseconds: 200000 becomes 200.
  EXPECT_EQ(int64_t(list.at(1)["wt"]), 200);
}

TEST_F(TracesTest, DeveloperTraceIsUploadedAtOnceWithItsHeaders) {
  configure();
  sendUnix(socket_, fullTrace("/dev", 5000, R"(,"gl.uid":"42","gl.ref":"dev-77")"));
  // Polls for up to 200 times 50 ms, 10 s in all. The upload has to show up before stop(), so it
  // cannot be an effect of the shutdown.
  for (int i = 0; i < 200 && requestsTo("/api/profile/create").empty(); ++i) std::this_thread::sleep_for(50ms);
  auto uploads = requestsTo("/api/profile/create");
  ASSERT_EQ(uploads.size(), 1u) << daemon_->stderrText();
  const auto& upload = uploads[0];
  EXPECT_EQ(upload.header("Content-Type"), "application/json+gzip");
  EXPECT_EQ(upload.header("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(upload.header("X-Profiler-Key"), kKey);
  EXPECT_EQ(upload.header("X-Profiler-Op"), "/dev");
  EXPECT_EQ(upload.header("X-Profiler-Env"), "staging");
  ASSERT_TRUE(upload.decodedBody);
  simdjson::dom::parser parser;
  simdjson::dom::element trace;
  ASSERT_EQ(parser.parse(*upload.decodedBody).get(trace), simdjson::SUCCESS) << *upload.decodedBody;
  EXPECT_EQ(std::string_view(trace["cid"]), "dev-77");
  EXPECT_EQ(std::string_view(trace["vars"]["user"]), "42");
  EXPECT_EQ(bool(trace["ParsedCanary"]), true);
  EXPECT_EQ(int64_t(trace["wt"]), 5);
  stop();
}

TEST_F(TracesTest, TracepointQueryIsAnsweredWithTheLastAnswersRules) {
  const std::string query = R"({"type":"tracepoints","payload":{"apiKey":")" + kKey + R"(","sapi":"fpm-fcgi"}})";
  EXPECT_EQ(sendUnix(socket_, query), R"({"tracepoints":null,"callbacks":null})") << "before any answer";
  configure();
  std::string answer;
  // Polls for up to 100 times 50 ms, 5 s in all, so the rules may become visible a little after
  // the log line that configure() waits for. If they never show up, the comparison below fails
  // with the last answer received.
  for (int i = 0; i < 100; ++i) {
    answer = sendUnix(socket_, query);
    if (answer.find("/boosted") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, R"({"tracepoints":[{"transaction":"/boosted","callgraph":true,"sample_rate":100,"ref":"boost-7"}],)"
                    R"("callbacks":[{"c":"Cls","fn":"run"}]})");
  EXPECT_EQ(sendUnix(socket_, R"({"type":"tracepoints","payload":"x"})"), "[]");

  // A trace of the rule's transaction is kept with priority under its
  // reference.
  sendUnix(socket_, fullTrace("/boosted", 42000));
  ASSERT_TRUE(daemon_->waitForLog("[TracepointStrategy] Summarize Trace for /boosted", 10s)) << daemon_->stderrText();
  std::this_thread::sleep_for(200ms);
  stop();
  auto batches = requestsTo("/api/profile/create/multipart");
  ASSERT_EQ(batches.size(), 1u) << daemon_->stderrText();
  const auto* part = batches[0].part(kKey);
  ASSERT_TRUE(part && part->decoded);
  // The trace itself carries no gl.ref, so this reference comes from the boost rule.
  EXPECT_NE(part->decoded->find(R"("cid":"boost-7")"), std::string::npos) << *part->decoded;
  EXPECT_NE(daemon_->stderrText().find("sending 1 tracepoints to fpm-fcgi php extension for glmA***1b2c3d"),
            std::string::npos);
}

}  // namespace
}  // namespace gl::e2e
