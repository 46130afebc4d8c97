/*
 * Covers tracepoints from the single rule up to the answer sent to the PHP extension.
 * matchedByProfile decides whether one rule applies to one trace. TracepointStrategy uses the
 * rules in the configuration to set matching traces aside, stamps them with the rule's reference
 * and passes the others to the main strategy it owns; preSubmission then joins both groups within
 * one limit. handleTracepointRequest is separate and answers from a configuration snapshot alone.
 * Rule tests run at a fixed time, and many checks read captured log lines or the growth of global
 * counters.
 */
#include "sampling/tracepoints.h"

#include <gtest/gtest.h>

#include "../trace/trace_test_support.h"
#include "appconfig/timestamp.h"
#include "base/api_key.h"
#include "base/debug_info.h"
#include "sampling_test_support.h"

namespace gl {
namespace {

using sampletest::FakeApp;
using sampletest::trace;
using sampletest::wallTimes;
using namespace std::chrono_literals;

// A fixed instant keeps expiry independent of the clock. It is 2023-11-14 22:13:20 UTC, which the
// row without an until date expects literally in its log line.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// A rule for "/checkout" that is valid for another minute.
TracepointRule checkoutRule() {
  // Fields left unset here, such as thresholds, tags, annotations and UntilCount, add no
  // condition, so each test sets just the one it is about.
  TracepointRule r;
  r.Transaction = "/checkout";
  r.UntilDate = Timestamp::fromSystem(kNow + 1min);
  r.ReferenceId = "ref-1";
  return r;
}

Profile checkoutTrace(int64_t wallMs = 100) {
  Profile p = trace("/checkout", wallMs);
  p.Memory = 1000;
  p.TransactionTags = {"premium", "web"};
  // trace() creates the annotations of each span and makes two spans by default, so both the index
  // and the dereference are valid here.
  p.Spans[0].Annotations->insert_or_assign("path", "/shop/checkout/step1");
  // A key with an empty value differs from a missing key: the pattern "*" matches the former,
  // while a missing key fails under the same pattern.
  p.Spans[0].Annotations->insert_or_assign("empty", "");
  return p;
}

TEST(MatchedByProfile, EveryConditionInOrderWithItsLogLine) {
  // Each row starts from a rule and a trace that match and changes only what its name says. An
  // empty log means that nothing may be logged, which also holds for a different transaction: that
  // mismatch is silent, unlike the other failures.
  struct Case {
    const char* name;
    std::function<void(TracepointRule&, Profile&)> change;
    bool want;
    std::string log;  // the level-3 line, if any
  };
  const Case cases[] = {
      {"all conditions met", [](TracepointRule&, Profile&) {}, true, ""},
      {"other transaction", [](TracepointRule&, Profile& p) { p.Operation = "/cart"; }, false, ""},
      {"transaction compared exactly", [](TracepointRule&, Profile& p) { p.Operation = "/Checkout"; }, false, ""},
      {"tags present", [](TracepointRule& r, Profile&) { r.TransactionTags = {{1, "web"}, {2, "premium"}}; }, true,
       ""},
      {"tag missing", [](TracepointRule& r, Profile&) { r.TransactionTags = {{7, "web"}, {8, "b2b"}}; }, false,
       "[TracepointStrategy] tracepoint #42 is missing transaction tag b2b"},
      {"no until date never matches", [](TracepointRule& r, Profile&) { r.UntilDate = Timestamp{}; }, false,
       "[TracepointStrategy] tracepoint #42 expired 0001-01-01 00:00:00 +0000 UTC is before 2023-11-14 22:13:20 "
       "+0000 UTC"},
      {"until date just passed", [](TracepointRule& r, Profile&) { r.UntilDate = Timestamp::fromSystem(kNow - 1s); },
       false, "[TracepointStrategy] tracepoint #42 expired"},
      {"until date now", [](TracepointRule& r, Profile&) { r.UntilDate = Timestamp::fromSystem(kNow); }, true, ""},
      {"threshold reached", [](TracepointRule& r, Profile&) { r.ThresholdMs = 100; }, true, ""},
      {"threshold missed", [](TracepointRule& r, Profile&) { r.ThresholdMs = 101; }, false,
       "[TracepointStrategy] threshold of 101 ms not exceeded, WallTime 100"},
      {"memory 65535 KiB under 64 MB",
       [](TracepointRule& r, Profile& p) {
         // The threshold is in MB and the trace's memory in KiB: 64 * 1024 = 65536, so 65535 is
         // one short and the next row just reaches it.
         r.ThresholdMemoryMb = 64;
         p.Memory = 65535;
       },
       false, "[TracepointStrategy] threshold of 64 MB not exceeded, Memory 65535 KB"},
      {"memory 65536 KiB at 64 MB",
       [](TracepointRule& r, Profile& p) {
         r.ThresholdMemoryMb = 64;
         p.Memory = 65536;
       },
       true, ""},
      {"memory threshold beyond any figure",
       [](TracepointRule& r, Profile& p) {
         // This threshold does not fit in 64 bits once converted to KiB. A product that wrapped
         // around would become -1024 and let every trace pass, so the rule must fail even for the
         // largest memory figure.
         r.ThresholdMemoryMb = INT64_MAX;
         p.Memory = INT64_MAX;
       },
       false, "not exceeded"},
      {"glob matches", [](TracepointRule& r, Profile&) { r.Annotations = {{"path", "*/checkout/*"}, {"empty", "*"}}; },
       true, ""},
      {"glob misses", [](TracepointRule& r, Profile&) { r.Annotations = {{"path", "*/cart*"}}; }, false,
       "[TracepointStrategy] glob pattern */cart* for key path not matched"},
      {"empty pattern only matches the empty value", [](TracepointRule& r, Profile&) { r.Annotations = {{"path", ""}}; },
       false, "glob pattern  for key path not matched"},
      {"annotation missing", [](TracepointRule& r, Profile&) { r.Annotations = {{"user", "*"}}; }, false,
       "[TracepointStrategy] missing annotations key user"},
      {"a trace without spans has no annotations",
       [](TracepointRule& r, Profile& p) {
         r.Annotations = {{"path", "*"}};
         // The annotations are looked up on a span, so an empty span list must end as a missing
         // key and not as an access to the first element.
         p.Spans.clear();
       },
       false, "missing annotations key path"},
  };
  for (const Case& c : cases) {
    // The capture is created per row, so that lines from one row cannot be counted in the next.
    testing::LogCapture logs(3);
    TracepointRule rule = checkoutRule();
    Profile p = checkoutTrace();
    c.change(rule, p);
    // The id 42 is passed only to be named in the log; the rule itself does not carry it.
    EXPECT_EQ(matchedByProfile(rule, p, 42, kNow), c.want) << c.name;
    auto lines = logs.lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // The text is searched for anywhere in the line, which lets some rows give only the telling
      // part of the message.
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << c.name << ": " << lines[0];
    }
  }
}

struct TracepointFixture : ::testing::Test {
  FakeApp app;
  // Sets the time along with the rules, because checkoutRule() expires a minute after kNow and
  // would be out of date under FakeApp's default, the current time.
  void rules(TracepointRuleMap map) {
    app.Config.Tracepoints = std::make_shared<const TracepointRuleMap>(std::move(map));
    app.Now = kNow;
  }
};

TEST_F(TracepointFixture, UntilCountLimitsPrioritizedTracesPerStrategyLife) {
  TracepointRule rule = checkoutRule();
  rule.UntilCount = 2;
  rules({{5, rule}});
  app.Config.NumKeepTraces = 10;
  // "/checkout" must be a configured operation, so that the main strategy has a slot for the third
  // trace once the rule is used up.
  app.setOperations({{"/checkout", OperationConfig{}}, {"/other", OperationConfig{}}});
  auto s = std::make_unique<TracepointStrategy>(chooseMainStrategy(app.Config), 10);

  testing::LogCapture logs(3);
  const uint32_t matched = load(debugInfo.MatchedTracepoints);
  for (int i = 0; i < 3; ++i) {
    Profile p = checkoutTrace(100 + i);
    // The third trace is accepted as well, but by the main strategy: it gets no reference, adds
    // nothing to the matched counter and is missing from traces(), which holds only the
    // prioritized ones.
    EXPECT_TRUE(s->recordSummary(p, app.context())) << i;
    EXPECT_EQ(p.CorrelationId, i < 2 ? "ref-1" : "") << i;
  }
  EXPECT_EQ(load(debugInfo.MatchedTracepoints) - matched, 2u);
  EXPECT_EQ(wallTimes(s->traces()), (std::vector<int64_t>{100, 101}));
  EXPECT_EQ(s->traceCounts().at(5), 2);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TracepointStrategy] traceCount limit reached"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TracepointStrategy] Delegating Trace for /checkout"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TracepointStrategy] Summarize Trace for /checkout, currently 1/10 traces"),
            lines.end());

  // The next configuration answer makes a new strategy: two more.
  s = std::make_unique<TracepointStrategy>(chooseMainStrategy(app.Config), 10);
  Profile again = checkoutTrace();
  EXPECT_TRUE(s->isTracePrioritized(again, app.context()));
}

TEST_F(TracepointFixture, FirstRuleWithRoomPrioritizesAndNamesTheReference) {
  TracepointRule full = checkoutRule();
  full.UntilCount = 1;
  full.ReferenceId = "full";
  TracepointRule open = checkoutRule();
  open.ReferenceId = "open";
  // Both rules match the same trace, and the lower id is asked first. Rule 1 has room for one
  // trace, after which rule 2, which has no count, takes over.
  rules({{1, full}, {2, open}});
  TracepointStrategy s(std::make_unique<DiscardAllSamplingStrategy>(), 5);
  const char* want[] = {"full", "open", "open"};
  for (const char* ref : want) {
    Profile p = checkoutTrace();
    // This call is more than a query: it uses up the rule's count and writes the reference into
    // the profile. Calling it an extra time for the same trace would spend rule 1 early.
    EXPECT_TRUE(s.isTracePrioritized(p, app.context()));
    EXPECT_EQ(p.CorrelationId, ref);
  }
  Profile other = trace("/other", 10);
  EXPECT_FALSE(s.isTracePrioritized(other, app.context()));
}

TEST_F(TracepointFixture, KeptPrioritizedTracesArePreparedAndBoundedByTheLimit) {
  rules({{1, checkoutRule()}});
  // With a main strategy that discards everything, a true result can only come from the tracepoint
  // path.
  TracepointStrategy s(std::make_unique<DiscardAllSamplingStrategy>(), 2);
  for (int64_t ms : {100, 300, 200}) {
    Profile p = checkoutTrace(ms);
    EXPECT_TRUE(s.recordSummary(p, app.context()));
    EXPECT_TRUE(p.ParsedCanary);
  }
  // Going over the limit leaves the slowest traces, slowest first. Below the limit they stay in
  // order of arrival, as the 100 and 101 of the count test show.
  EXPECT_EQ(wallTimes(s.traces()), (std::vector<int64_t>{300, 200})) << "the fastest is discarded";
  // The reference has to be set before the trace is stored, or the kept copies would lack it.
  for (const auto& t : s.traces()) EXPECT_EQ(t.CorrelationId, "ref-1");

  TracepointStrategy none(std::make_unique<DiscardAllSamplingStrategy>(), 0);
  Profile p = checkoutTrace();
  EXPECT_FALSE(none.recordSummary(p, app.context())) << "limit 0 keeps no prioritized trace";
}

TEST_F(TracepointFixture, PrioritizedTracesGoFirstAndTheMainStrategyFillsTheRest) {
  rules({{1, checkoutRule()}});
  // The limit is 2 in each row. With one prioritized trace and three from the main strategy, one
  // place is left: 10 fills it and the other two are discarded. With two prioritized traces the
  // main strategy gets no place, although 3 traces wait there.
  struct {
    int prioritized;
    int fromMain;
    std::vector<int64_t> want;
    std::string log;
  } cases[] = {
      {2, 3, {100, 101}, "[TracepointStrategy] only using prioritized transaction traces"},
      {1, 3, {100, 10}, "[TracepointStrategy] discarding of 2 traces of mainStrategy"},
      {0, 1, {10}, "[TracepointStrategy] sum of traces 1 still within limit of 2"},
      {1, 0, {100}, "[TracepointStrategy] sum of traces 1 still within limit of 2"},
  };
  for (const auto& c : cases) {
    TracepointStrategy s(std::make_unique<KeepAll>(5), 2);
    for (int i = 0; i < c.prioritized; ++i) {
      Profile p = checkoutTrace(100 + i);
      ASSERT_TRUE(s.recordSummary(p, app.context()));
    }
    for (int i = 0; i < c.fromMain; ++i) {
      Profile p = trace("/other", 10 + i);
      ASSERT_TRUE(s.recordSummary(p, app.context()));
    }
    // Capturing starts only after the traces are recorded, since recordSummary logs lines of its
    // own and the comparison below demands exactly one line.
    testing::LogCapture logs(3);
    std::vector<Profile> interval;
    s.preSubmission(interval, app.context());
    EXPECT_EQ(wallTimes(interval), c.want) << c.prioritized << "+" << c.fromMain;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log});
  }
}

// A configuration snapshot with one application.
ApplicationSmallMap snapshotOf(const std::string& key, TracepointConfigMap tracepoints, CallbackMap callbacks) {
  ApplicationSmallMap m;
  ApplicationConfigSmall c = ApplicationConfigSmall::empty();
  // An empty map passed by the caller is still stored as a map, not as a null pointer. The answer
  // shows it as null all the same, as the rows with callbacks only expect.
  c.Tracepoints = std::make_shared<const TracepointConfigMap>(std::move(tracepoints));
  c.Callbacks = std::make_shared<const CallbackMap>(std::move(callbacks));
  m.Configs.emplace(key, c);
  return m;
}

TEST(HandleTracepointRequest, AnswersFromTheSnapshot) {
  const std::string key = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";
  // The ids are listed out of order on purpose, as the answer must be sorted by id. The callback
  // with an empty first field is written without "c".
  const ApplicationSmallMap snapshot =
      snapshotOf(key, {{2, {"/b", false, 100, ""}}, {1, {"/a", true, 100, "r1"}}}, {{9, {"", "exit"}}, {3, {"C", "f"}}});
  const ApplicationSmallMap callbacksOnly = snapshotOf(key, {}, {{1, {"", "fn"}}});
  // There are two kinds of empty answer. A payload that decodes but finds no configuration,
  // including a plain null or a missing snapshot, yields an object with two nulls. A payload that
  // cannot be decoded yields "[]", even if only the bytes after a complete object are wrong.
  struct {
    const char* name;
    std::string payload;
    const ApplicationSmallMap* snapshot;
    std::string want;
  } cases[] = {
      {"rules and callbacks in id order", R"({"apiKey":")" + key + R"(","sapi":"fpm-fcgi"})", &snapshot,
       R"({"tracepoints":[{"transaction":"/a","callgraph":true,"sample_rate":100,"ref":"r1"},)"
       R"({"transaction":"/b","callgraph":false,"sample_rate":100,"ref":""}],)"
       R"("callbacks":[{"c":"C","fn":"f"},{"fn":"exit"}]})"},
      {"keys without regard to case", R"({"APIKEY":")" + key + R"("})", &callbacksOnly,
       R"({"tracepoints":null,"callbacks":[{"fn":"fn"}]})"},
      {"unknown key", R"({"apiKey":"other","extra":[1,{"x":2}]})", &snapshot,
       R"({"tracepoints":null,"callbacks":null})"},
      {"no snapshot yet", R"({"apiKey":")" + key + R"("})", nullptr, R"({"tracepoints":null,"callbacks":null})"},
      {"null payload", "null", &snapshot, R"({"tracepoints":null,"callbacks":null})"},
      {"not an object", "[1,2]", &snapshot, "[]"},
      {"a number", "5", &snapshot, "[]"},
      {"key of the wrong kind", R"({"apiKey":5})", &snapshot, "[]"},
      {"broken JSON", R"({"apiKey":")", &snapshot, "[]"},
      {"trailing bytes", R"({"apiKey":"x"} x)", &snapshot, "[]"},
      {"absent payload", "", &snapshot, "[]"},
  };
  for (const auto& c : cases) {
    const uint32_t before = load(debugInfo.TracepointRequests);
    EXPECT_EQ(handleTracepointRequest(c.payload, c.snapshot), c.want) << c.name;
    // The request is counted whether or not its payload can be decoded.
    EXPECT_EQ(load(debugInfo.TracepointRequests) - before, 1u) << c.name;
  }
}

TEST(HandleTracepointRequest, LogsWithTheAnonymizedKey) {
  const std::string key = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";
  const ApplicationSmallMap snapshot = snapshotOf(key, {{1, {"/a", true, 100, "r1"}}}, {});
  testing::LogCapture logs(3);
  handleTracepointRequest(R"({"apiKey":")" + key + R"(","sapi":"cli"})", &snapshot);
  handleTracepointRequest("[]", &snapshot);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sending 1 tracepoints to cli php extension for " + anonymizeApiKey(key));
  // rfind with position 0 tests for a prefix; the decoder's own message follows and is left open.
  EXPECT_EQ(lines[1].rfind("Failed to decode TracepointsForExtension query payload - Error: '", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace gl
