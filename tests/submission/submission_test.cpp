// The submission cycle against the fake backend: the order and contents of
// the measurements request and the trace batches, the 413 rule, the
// configuration hand-over and its warnings, the "[outgoing]" lines, and the
// single-trace uploads with their rate limit.
#include "app/submission.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/payload.h"
#include "base/config.h"
#include "base/debug_info.h"
#include "errors/aggregated_error.h"
#include "fake_backend.h"
#include "log_capture.h"
#include "trace/profile.h"
#include "transport/http_sender.h"

namespace gl {
namespace {

using testing::FakeBackend;
using testing::RecordedRequest;
using testing::Reply;

constexpr std::string_view kMeasurementsPath = "/api/performance/multipart";
constexpr std::string_view kTracesPath = "/api/profile/create/multipart";
// A prefix of the trace batch path, so requests have to be told apart by comparing the whole path.
constexpr std::string_view kProfilePath = "/api/profile/create";

// Three keys of the prefixed form, in the order the walk visits them, and
// one plain key.
const std::string kA = "glmAabcdefghijklmnopqrstuv0000a1";
const std::string kB = "glmBabcdefghijklmnopqrstuv0000b2";
const std::string kC = "glmCabcdefghijklmnopqrstuv0000c3";
// Log lines shorten a prefixed key to its first four and last six characters, glmA***0000a1, but a
// plain key to its last six alone, ***efghij.
const std::string kPlain = "0123456789abcdefghij";

// A key that is none of the three comes back in full, so an unexpected one shows up in the
// compared request string.
std::string label(const std::string& key) {
  if (key == kA) return "A";
  if (key == kB) return "B";
  if (key == kC) return "C";
  return key;
}

// The index goes into the operation and the trace id, which lets a test check that traces arrive
// complete and in order.
Profile profileFor(const std::string& key, int i) {
  Profile p;
  p.ApiKey = key;
  p.Operation = "tx-" + std::to_string(i);
  p.Environment = "prod";
  p.Service = "web";
  p.TraceId = "trace-" + std::to_string(i);
  // submitProfile skips a trace without this flag, so it is set by default and cleared only by the
  // test of that rule.
  p.ParsedCanary = true;
  return p;
}

// tracesBatch is the batch size before traceBatchSizeAdjustment is taken off; traces is how many
// traces the interval holds.
struct AppSpec {
  std::string key;
  int64_t tracesBatch;
  int traces;
};

// Each entry is filed under the same key in Apps, TracesBatch and Applications. An application
// without traces still gets an interval, and so a part in the measurements request.
std::unique_ptr<AggregatedMeasurementsMap> payloadOf(const std::vector<AppSpec>& apps) {
  auto payload = std::make_unique<AggregatedMeasurementsMap>();
  payload->Environment = "prod";
  payload->Server = "web-1";
  payload->Time = 1700000000;
  for (const auto& a : apps) {
    auto interval = std::make_unique<AggregatedMeasurements>(AggregatedMeasurements::create());
    // Numbering restarts at 0 for each application, so the same operation names occur under
    // several keys and can only be compared per key.
    for (int i = 0; i < a.traces; ++i) interval->Traces.push_back(profileFor(a.key, i));
    payload->Apps.push_back(a.key);
    payload->TracesBatch[a.key] = a.tracesBatch;
    payload->Applications[a.key] = std::move(interval);
  }
  return payload;
}

// Has to be called before submit, which takes the payload away.
std::string metadataJson(const AggregatedMeasurementsMap& payload) {
  std::string out;
  json::Writer w(out);
  writeJson(w, payload);
  return out;
}

// The answers handed to the configuration queue. Shared, because the hand-
// over runs on a thread of its own that may outlive a test.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const ConfigResponse>> got;

  // The predicate is checked under the lock before waiting, so an answer that arrived earlier is
  // not missed. Returns false if fewer than n answers have come after five seconds.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

// The returned function holds its own shared_ptr, which keeps the mutex and the list alive for a
// hand-over that ends after the fixture is gone.
ConfigQueue queueInto(const std::shared_ptr<Answers>& answers) {
  return [answers](std::shared_ptr<const ConfigResponse> r) {
    std::lock_guard lock(answers->mu);
    answers->got.push_back(std::move(r));
    answers->cv.notify_all();
  };
}

// Submission reads and changes process-wide state: conf, debugInfo and the counters. The fixture
// gives each test the same starting values and puts conf and the machine id back, so tests do not
// depend on their order.
class SubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedConf_ = conf;
    savedMachineId_ = debugInfo.MachineId;
    conf.Hostname = "web-1";
    conf.LogOutgoingPayloads = false;
    conf.VerbosityLevel = 3;
    debugInfo.MachineId = "mid-1";
    // The adjustment outlives a submission, so a 413 provoked in one test would shrink the batches
    // of the next if it were not reset.
    traceBatchSizeAdjustment = 0;
    requestsThisMinute = 0;
    requestsRateLimit = 60;

    // The standing answer for this path, which a test can replace with setReply. Replies added
    // with pushReply are used up first, one for each request in the order they arrive.
    backend.setReply(std::string(kMeasurementsPath), Reply{.body = R"({"ok":true,"config":{}})"});
    SenderSettings s;
    s.BaseAddr = backend.url();
    s.UserAgent = defaultUserAgent(kVersion);
    auto made = HttpSender::create(s, senderLog());
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a missing
    // sender.
    ASSERT_TRUE(made) << made.error().Message;
    sender = std::move(*made);
  }

  void TearDown() override {
    conf = savedConf_;
    debugInfo.MachineId = savedMachineId_;
    traceBatchSizeAdjustment = 0;
    requestsThisMinute = 0;
    requestsRateLimit = 60;
  }

  // Takes ownership of the payload. The requests have been made when this returns and can be
  // examined at once; the configuration answer has to be waited for.
  void submit(std::unique_ptr<AggregatedMeasurementsMap> payload) {
    submitAggregations(*sender, std::move(payload), queueInto(answers));
  }

  // The requests in order: "M" for the measurements, "T[A:8 B:17]" for a
  // trace batch with its metadata entries. Checks on the way that every
  // trace part decodes to a list of that key's traces matching the
  // metadata, and collects each key's transaction names in sending order.
  std::string walk(std::map<std::string, std::vector<std::string>>* sentOps = nullptr) {
    std::string out;
    // Each parse invalidates the elements of the one before. Sharing the parser works because the
    // metadata's keys and counts are copied into perKey before the first trace part is parsed.
    simdjson::dom::parser parser;
    for (const RecordedRequest& req : backend.requests()) {
      if (!out.empty()) out += ' ';
      if (req.path == kMeasurementsPath) {
        out += "M";
        continue;
      }
      EXPECT_EQ(req.path, kTracesPath);
      const auto* meta = req.part("metadata");
      if (meta == nullptr) {
        ADD_FAILURE() << "trace batch without metadata";
        continue;
      }
      simdjson::dom::element doc;
      EXPECT_EQ(parser.parse(meta->content).get(doc), simdjson::SUCCESS) << meta->content;
      // Sums the entries by key, because one batch can list a key twice: T[A:25 A:10] stands for
      // two metadata entries but a single part with 35 traces.
      std::map<std::string, int64_t> perKey;
      out += "T[";
      bool first = true;
      for (simdjson::dom::element entry : doc["apps"].get_array()) {
        std::string key(entry["apiKey"].get_string().value());
        int64_t n = entry["traces"].get_int64().value();
        perKey[key] += n;
        out += (first ? "" : " ") + label(key) + ":" + std::to_string(n);
        first = false;
      }
      out += "]";
      size_t traceParts = 0;
      for (const auto& part : req.parts) {
        if (part.name == "metadata") continue;
        ++traceParts;
        EXPECT_TRUE(part.decoded.has_value()) << part.name;
        // The failure is already recorded; going on would dereference an empty optional.
        if (!part.decoded) continue;
        simdjson::dom::element list;
        EXPECT_EQ(parser.parse(*part.decoded).get(list), simdjson::SUCCESS);
        int64_t count = 0;
        for (simdjson::dom::element trace : list.get_array()) {
          ++count;
          EXPECT_EQ(trace["apiKey"].get_string().value(), part.name);
          // Names are appended across all requests, so a batch that is refused and sent again
          // appears twice.
          if (sentOps) (*sentOps)[part.name].emplace_back(trace["op"].get_string().value());
        }
        EXPECT_EQ(count, perKey[part.name]) << label(part.name);
      }
      // One part for each distinct key, however many metadata entries it has.
      EXPECT_EQ(traceParts, perKey.size());
    }
    return out;
  }

  std::vector<std::string> warnings() const {
    // Keeps the order of logging, since the tests compare the whole list.
    std::vector<std::string> out;
    for (const auto& m : logs.messages())
      if (m.rfind("Warning:", 0) == 0) out.push_back(m);
    return out;
  }

  // Declared before sender, and members are destroyed in reverse order, so the server is still
  // there when the sender goes away.
  FakeBackend backend{testing::FakeBackendOptions{.tls = false}};
  testing::LogCapture logs;
  std::unique_ptr<HttpSender> sender;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();

 private:
  Config savedConf_;
  std::string savedMachineId_;
};

// Traces gather in a pending batch. Before an application is added, its own batch size less what
// is pending gives the room; filling the room sends the batch ahead of the measurements, and
// whatever is left follows them.
TEST_F(SubmissionTest, TraceBatchesAroundTheMeasurementsRequest) {
  struct Case {
    const char* name;
    std::vector<AppSpec> apps;
    std::string requests;
  };
  // Second application with room: A leaves 8 pending, B's size of 25 leaves room for 17, so A:8
  // B:17 goes out and B's other 13 wait. Negative room: 20 are pending and B's size is 10, so A's
  // 20 are sent alone and B starts a new batch with 4. The last row shows that this flush happens
  // even if the second application has no traces to add.
  const std::vector<Case> cases = {
      {"no applications", {}, "M"},
      {"no traces", {{kA, 25, 0}}, "M"},
      {"one batch after the measurements", {{kA, 25, 7}}, "M T[A:7]"},
      {"exactly one batch is sent at once", {{kA, 25, 25}}, "T[A:25] M"},
      {"60 traces by 25", {{kA, 25, 60}}, "T[A:25] T[A:25] M T[A:10]"},
      {"room of the second application", {{kA, 10, 8}, {kB, 25, 30}}, "T[A:8 B:17] M T[B:13]"},
      {"negative room flushes the pending batch", {{kA, 25, 20}, {kB, 10, 4}}, "T[A:20] M T[B:4]"},
      {"three applications", {{kA, 25, 10}, {kB, 25, 20}, {kC, 25, 5}}, "T[A:10 B:15] M T[B:5 C:5]"},
      {"an application without traces after a full pending batch", {{kA, 25, 20}, {kB, 10, 0}}, "T[A:20] M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // walk reports everything the backend has recorded, so the previous case has to be dropped
    // first.
    backend.clear();
    submit(payloadOf(c.apps));
    std::map<std::string, std::vector<std::string>> sentOps;
    EXPECT_EQ(walk(&sentOps), c.requests);
    // Every trace is sent once, in its interval's order.
    for (const auto& app : c.apps) {
      std::vector<std::string> expected;
      for (int i = 0; i < app.traces; ++i) expected.push_back("tx-" + std::to_string(i));
      // For an application without traces the lookup creates an empty list, which equals the empty
      // expectation.
      EXPECT_EQ(sentOps[app.key], expected) << label(app.key);
    }
  }
}

TEST_F(SubmissionTest, RequestContents) {
  auto payload = payloadOf({{kA, 10, 8}, {kB, 25, 30}});
  // Taken before submit moves the payload, to compare with the bytes that are sent.
  const std::string metadata = metadataJson(*payload);
  submit(std::move(payload));

  auto reqs = backend.requests();
  // Two trace batches around the measurements. Fatal, because the requests are indexed below.
  ASSERT_EQ(reqs.size(), 3u);

  // The first trace batch: metadata with the host facts, then one part per key.
  EXPECT_EQ(reqs[0].part("metadata")->content,
            R"({"apps":[{"apiKey":")" + kA + R"(","hasNonDefaultOp":false,"traces":8},{"apiKey":")" + kB +
                R"(","hasNonDefaultOp":false,"traces":17}],"env":"prod","server":"web-1","mid":"mid-1"})");
  EXPECT_TRUE(reqs[0].header("Content-Type").starts_with("multipart/form-data; boundary="));

  // The measurements: the payload's JSON as is, then {key: interval} per key.
  const RecordedRequest& m = reqs[1];
  EXPECT_EQ(m.path, kMeasurementsPath);
  EXPECT_TRUE(m.header("Content-Type").starts_with("multipart/form-data; boundary="));
  // The metadata and one part for each of the two applications.
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[0].name, "metadata");
  EXPECT_EQ(m.parts[0].content, metadata);
  for (const auto& key : {kA, kB}) {
    const auto* part = m.part(key);
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(part->decoded.has_value());
    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    ASSERT_EQ(parser.parse(*part->decoded).get(obj), simdjson::SUCCESS);
    EXPECT_EQ(obj.size(), 1u);
    // Zero, although the interval holds traces: they were put into the list directly and do not
    // count as requests.
    EXPECT_EQ(obj[key]["services"]["__default"]["requests"].get_int64().value(), 0);
  }

  // A payload without applications carries only its metadata.
  backend.clear();
  submit(payloadOf({}));
  reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].parts.size(), 1u);
  EXPECT_EQ(reqs[0].parts[0].name, "metadata");
}

// Each 413 raises the adjustment by 5, and it is subtracted from the configured batch size of
// later batches.
TEST_F(SubmissionTest, TooLargeBatchesShrinkLaterBatches) {
  // The first trace batch is refused as too large: it stays pending and goes
  // out again after the measurements.
  backend.pushReply(Reply{.status = 413});
  submit(payloadOf({{kA, 25, 25}}));
  EXPECT_EQ(walk(), "T[A:25] M T[A:25]");
  EXPECT_EQ(traceBatchSizeAdjustment.load(), 5);
  EXPECT_TRUE(logs.contains("Failed to submit multipart traces: HTTP Error Status Code 413 at path " +
                            std::string(kTracesPath)));

  struct Case {
    const char* name;
    std::vector<AppSpec> apps;
    std::string requests;
  };
  // These cases build on the adjustment of 5 left by the refusal above. 25 - 5 gives 20; 3 - 5
  // would give -2, so the minimum of 5 applies, which here is more than the configured 3.
  const std::vector<Case> cases = {
      {"25 becomes 20", {{kA, 25, 30}}, "T[A:20] M T[A:10]"},
      {"3 becomes the minimum of 5", {{kA, 3, 7}}, "T[A:5] M T[A:2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.clear();
    submit(payloadOf(c.apps));
    EXPECT_EQ(walk(), c.requests);
  }

  // Never more than 15, and other failures do not count.
  traceBatchSizeAdjustment = 15;
  backend.pushReply(Reply{.status = 413});
  // With an adjustment of 15 the batch size is 25 - 15 = 10, so ten traces fill it and it is sent
  // first. With fewer, the queued 413 would go to the measurements request instead.
  submit(payloadOf({{kA, 25, 10}}));
  EXPECT_EQ(traceBatchSizeAdjustment.load(), 15);
  traceBatchSizeAdjustment = 0;
  // The queued replies follow the order of the requests. Ten traces at a size of 10 make a full
  // batch, which goes out before the measurements and, having failed, again after them.
  backend.pushReply(Reply{.status = 400});  // the full batch
  backend.pushReply(Reply{.status = 200});  // the measurements
  backend.pushReply(Reply{.status = 503});  // the batch again
  submit(payloadOf({{kA, 10, 10}}));
  EXPECT_EQ(traceBatchSizeAdjustment.load(), 0);
}

// A failed batch is not cut down to the batch size again: with the remaining traces added it
// carries 35 in one request.
TEST_F(SubmissionTest, FailedBatchStaysPendingAndKeepsAllItsTraces) {
  // The topped-up batch of 25 fails; the application's remaining 10 traces
  // join it, and the flush after the measurements carries both chunks.
  backend.pushReply(Reply{.status = 503});
  submit(payloadOf({{kA, 25, 35}}));
  std::map<std::string, std::vector<std::string>> sentOps;
  // The 25 and the 10 remain separate metadata entries, although they have the same key.
  EXPECT_EQ(walk(&sentOps), "T[A:25] M T[A:25 A:10]");
  // The failed attempt and the resend both carry tx-0..24; the resend adds tx-25..34.
  ASSERT_EQ(sentOps[kA].size(), 60u);
  EXPECT_EQ(sentOps[kA][25], "tx-0");
  EXPECT_EQ(sentOps[kA].back(), "tx-34");
}

// The full batch has gone out before the measurements fail; the 5 traces still pending are never
// sent, and no answer reaches the queue.
TEST_F(SubmissionTest, FailedMeasurementsRequestDropsPendingTraces) {
  backend.setReply(std::string(kMeasurementsPath), Reply{.status = 500, .body = "down"});
  submit(payloadOf({{kA, 25, 30}}));
  EXPECT_EQ(walk(), "T[A:25] M");
  EXPECT_TRUE(logs.contains("Could not send performance data: "));
  std::lock_guard lock(answers->mu);
  EXPECT_TRUE(answers->got.empty());
}

// The answer leads to three outcomes: A is configured but disabled, B is absent from the
// configuration and therefore unknown, and C has an empty entry, which is enough to be accepted
// silently.
TEST_F(SubmissionTest, AnswerIsHandedOverAndChecked) {
  backend.setReply(std::string(kMeasurementsPath),
                   Reply{.body = R"({"ok":true,"rateLimit":7,"config":{")" + kA + R"(":{"disabled":true},")" + kC +
                                 R"(":{}}})"});
  submit(payloadOf({{kA, 25, 1}, {kB, 25, 0}, {kC, 25, 0}}));
  // The hand-over happens on another thread, so the first answer must not be read before the wait
  // succeeds.
  ASSERT_TRUE(answers->waitFor(1));
  EXPECT_EQ(answers->got[0]->RateLimit, 7);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Warning: Submitted performance data for application with key glmA***0000a1. This server "
                            "is disabled for that application and data will not be stored.",
                            "Warning: Submitted performance data for unknown application with key glmB***0000b2. Data "
                            "will not be stored.",
                        }));
  // The warning that A is disabled does not hold back its trace in this submission.
  EXPECT_EQ(walk(), "M T[A:1]");

  // An answer without configuration warns about nothing.
  logs.clear();
  backend.setReply(std::string(kMeasurementsPath), Reply{.body = R"({"ok":true,"config":{}})"});
  submit(payloadOf({{kA, 25, 0}, {kB, 25, 0}}));
  EXPECT_TRUE(warnings().empty());
}

// An empty queue marks the flush at shutdown. The configured answer disables C and leaves out A,
// which would give two warnings if it were applied, so an empty list shows that it was not.
TEST_F(SubmissionTest, ShutdownFlushSendsTracesWithoutApplyingTheAnswer) {
  backend.setReply(std::string(kMeasurementsPath),
                   Reply{.body = R"({"ok":true,"config":{")" + kC + R"(":{"disabled":true}}})"});
  submitAggregations(*sender, payloadOf({{kA, 25, 3}, {kC, 25, 0}}), ConfigQueue{});
  EXPECT_EQ(walk(), "M T[A:3]");
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(logs.contains("Failed to parse config JSON"));
}

// The values set here differ from those a submission must leave behind: talkedHomeYet goes from 0
// to 1 and the request counter from 9 to 0.
TEST_F(SubmissionTest, StartResetsFlagsAndTrimsSlowSql) {
  talkedHomeYet = 0;
  requestsThisMinute = 9;
  auto payload = payloadOf({{kA, 25, 0}});
  for (int i = 0; i < 7; ++i) {
    errors::AggregatedError e;
    // The level is what makes an error count as slow SQL. The seven have different fingerprints,
    // so they stay separate entries.
    e.Error.Level = "slowsql";
    payload->Applications[kA]->Errors.emplace("fp" + std::to_string(i), e);
  }
  submit(std::move(payload));
  EXPECT_EQ(talkedHomeYet.load(), 1u);
  EXPECT_EQ(requestsThisMinute.load(), 0u);
  EXPECT_TRUE(logs.contains("truncating slow SQL for app glmA***0000a1 from 7 to 5"));
  // Held in a local because part points into one of these requests.
  const auto reqs = backend.requests();
  const auto* part = reqs.at(0).part(kA);
  ASSERT_NE(part, nullptr);
  simdjson::dom::parser parser;
  simdjson::dom::object errs;
  ASSERT_EQ(parser.parse(*part->decoded)[kA]["errors"].get(errs), simdjson::SUCCESS);
  // The limit is applied before the interval is serialized, so what is sent has 5 entries too, not
  // just the log line.
  EXPECT_EQ(errs.size(), 5u);
}

TEST_F(SubmissionTest, OutgoingLinesShowKeysAnonymized) {
  conf.LogOutgoingPayloads = true;
  // The outgoing lines depend on LogOutgoingPayloads alone and appear even at verbosity 0.
  conf.VerbosityLevel = 0;
  submit(payloadOf({{kPlain, 25, 2}, {kA, 25, 1}}));

  std::vector<std::string> outgoing;
  for (const auto& m : logs.messages())
    if (m.starts_with("[outgoing] ")) outgoing.push_back(m);
  // One metadata line, then measurements followed by traces for each application: 1 + 2 * 2 = 5.
  ASSERT_EQ(outgoing.size(), 5u);  // metadata, measurements and traces of each key
  EXPECT_TRUE(outgoing[0].starts_with("[outgoing] payload metadata: {"));
  EXPECT_TRUE(outgoing[1].starts_with(R"([outgoing] payload measurements: {"***efghij":{"services")"));
  EXPECT_TRUE(outgoing[2].starts_with(R"([outgoing] payload traces: [{"apiKey":"***efghij","op":"tx-0")"));
  EXPECT_TRUE(outgoing[3].starts_with(R"([outgoing] payload measurements: {"glmA***0000a1":)"));
  EXPECT_NE(outgoing[0].find(R"("apps":["***efghij","glmA***0000a1"])"), std::string::npos) << outgoing[0];
  // Looks at all captured lines, not just the outgoing ones, since a full key must not show up in
  // any of them.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kA), std::string::npos) << line;
    EXPECT_EQ(line.find(kPlain), std::string::npos) << line;
  }
  // What is sent keeps the keys.
  const auto reqs = backend.requests();
  EXPECT_NE(reqs.back().part(kPlain), nullptr);
}

class SubmitProfileTest : public SubmissionTest {
 protected:
  // Uploads the same trace of A each time, so the outcome depends only on the flag, the limits and
  // the sender's state.
  void upload(bool prepared = true) {
    auto p = std::make_unique<Profile>(profileFor(kA, 0));
    p->ParsedCanary = prepared;
    submitProfile(*sender, std::move(p));
  }
  size_t uploads() const {
    size_t n = 0;
    // The comparison adds 1 or 0. Trace batches and measurements in the same recording are not
    // counted.
    for (const auto& r : backend.requests()) n += r.path == kProfilePath;
    return n;
  }
};

// Operation and environment differ from the defaults of profileFor, so the headers must have been
// taken from this trace.
TEST_F(SubmitProfileTest, UploadCarriesTheTraceAndItsHeaders) {
  Profile p = profileFor(kA, 3);
  p.Operation = "GET /checkout";
  p.Environment = "staging";
  submitProfile(*sender, std::make_unique<Profile>(p));

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.path, kProfilePath);
  EXPECT_EQ(r.header("Content-Type"), "application/json+gzip");
  EXPECT_EQ(r.header("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(r.header("X-Profiler-Key"), kA);
  EXPECT_EQ(r.header("X-Profiler-Op"), "GET /checkout");
  EXPECT_EQ(r.header("X-Profiler-Env"), "staging");
  // The body travels compressed and base64-coded; decodedBody has both undone. A copy of p was
  // submitted, so p can still be serialized for comparison.
  EXPECT_EQ(r.decodedBody, toJson(p));
  EXPECT_TRUE(logs.contains("Sent 1 requests this minute with a rate limit of 60"));
}

// A single trace is logged as it is sent, like every other payload; one
// that is not sent (over the rate limit) is not logged.
TEST_F(SubmitProfileTest, OutgoingLineShowsTheTraceWithItsKeyAnonymized) {
  conf.LogOutgoingPayloads = true;
  conf.VerbosityLevel = 0;
  // Lets the first upload through and stops the second, which must then leave no outgoing line.
  requestsRateLimit = 1;
  Profile p = profileFor(kA, 3);
  p.ParsedCanary = true;
  submitProfile(*sender, std::make_unique<Profile>(p));
  submitProfile(*sender, std::make_unique<Profile>(p));

  std::vector<std::string> outgoing;
  for (const auto& m : logs.messages())
    if (m.starts_with("[outgoing] ")) outgoing.push_back(m);
  ASSERT_EQ(outgoing.size(), 1u);
  std::string shown = toJson(p);
  // The search goes on from the replaced position. It ends because the shortened form does not
  // contain the full key.
  for (size_t at = shown.find(kA); at != std::string::npos; at = shown.find(kA, at))
    shown.replace(at, kA.size(), "glmA***0000a1");
  EXPECT_EQ(outgoing[0], "[outgoing] payload trace: " + shown);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kA), std::string::npos) << line;
  EXPECT_EQ(uploads(), 1u);
}

// A dry run refuses every request by design: nothing is sent, and nothing
// is logged as a failure.
TEST_F(SubmitProfileTest, DryRunLogsNoFailures) {
  SenderSettings s;
  // The address of the running backend, so that a request sent by mistake would be recorded and
  // fail the last check.
  s.BaseAddr = backend.url();
  s.DryRun = true;
  auto dry = HttpSender::create(s, senderLog());
  ASSERT_TRUE(dry);
  auto p = std::make_unique<Profile>(profileFor(kA, 0));
  p->ParsedCanary = true;
  submitProfile(**dry, std::move(p));
  // Five traces are enough to fill a batch, so trace batches as well as the measurements request
  // meet the refusal.
  submitAggregations(**dry, payloadOf({{kA, 2, 5}}), queueInto(answers));
  EXPECT_TRUE(logs.contains("Dry run: the interval was not sent"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("Could not send performance data"), std::string::npos) << line;
    EXPECT_EQ(line.find("Failed to"), std::string::npos) << line;
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SubmitProfileTest, SkippedWhenUnpreparedOrBackendDown) {
  upload(false);
  EXPECT_EQ(uploads(), 0u);
  // A skipped trace does not use up any of the rate limit.
  EXPECT_EQ(requestsThisMinute.load(), 0u);

  // Uploads stop once the count of failures is above 10: at 11 the trace is dropped, at 10 it is
  // still sent.
  sender->BackendFails = 11;
  upload();
  EXPECT_EQ(uploads(), 0u);
  sender->BackendFails = 10;
  upload();
  EXPECT_EQ(uploads(), 1u);
}

// The third upload is over the limit of 2 and is dropped, not kept for later: after the counter is
// reset, one more upload brings the total to 3, not 4.
TEST_F(SubmitProfileTest, RateLimitPerSubmissionInterval) {
  requestsRateLimit = 2;
  for (int i = 0; i < 3; ++i) upload();
  EXPECT_EQ(uploads(), 2u);
  EXPECT_TRUE(logs.contains("Sent 2 requests this minute with a rate limit of 2"));

  // The next submission starts a new interval.
  submit(payloadOf({}));
  upload();
  EXPECT_EQ(uploads(), 3u);

  // A limit of 0 means that nothing may be sent, not that there is no limit.
  requestsRateLimit = 0;
  requestsThisMinute = 0;
  upload();
  EXPECT_EQ(uploads(), 3u);
}

// Twelve threads compete for five places. Testing the limit and counting the request have to be
// one atomic step; if they were separate, several threads could see the same free place and all
// send.
TEST_F(SubmitProfileTest, ConcurrentUploadsNeverPassTheLimit) {
  requestsRateLimit = 5;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) threads.emplace_back([this] { upload(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(uploads(), 5u);
  // Refused uploads must not leave the counter above the limit.
  EXPECT_EQ(requestsThisMinute.load(), 5u);
}

}  // namespace
}  // namespace gl
