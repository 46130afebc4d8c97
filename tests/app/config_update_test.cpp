/*
 * Feeds hand-written JSON answers to the code that applies configuration and checks the resulting
 * submit interval in seconds, the applications, the key lists and the log. The UpdateConfig tests
 * decode a body and apply it to a map that lives for the whole test, so successive answers build
 * on each other. The FetchConfig tests start from raw text and check whether the parsed answer
 * reaches a queue. A LogTap has to exist before the call whose lines it should hold.
 */
#include "app/config_update.h"

#include <future>

#include <gtest/gtest.h>

#include "appconfig/config_decode.h"
#include "log_tap.h"

namespace gl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "glmA0123456789abcdefghijKL1a2b3c";
// What logs may show of kKey: its first four characters, three asterisks and its last six. Keys
// without the glm prefix lose their start too, so 0123456789abcdef is logged as ***abcdef.
constexpr std::string_view kShownKey = "glmA***1a2b3c";
constexpr std::string_view kFifteenMinutes =
    "Gloamery detected no project managed by this daemon with realtime data and now only synchronizes every 15 "
    "minutes.\n More: ";

// The decoder's result has two levels, a failure outside and an absent answer inside, and both
// must hold a value before the double dereference. A bad body marks the test as failed but still
// yields an empty response, so the caller can go on.
ConfigResponse answer(std::string_view body) {
  auto r = decodeConfigResponse(body);
  EXPECT_TRUE(r && r->has_value()) << body;
  return r && r->has_value() ? **r : ConfigResponse{};
}

// Midnight UTC. The callgraph_until times of the tracepoint cases are placed around this instant,
// so moving it changes which of them have passed.
const Clock::time_point kNow = Clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));

class UpdateConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rate limit and the lowest PHP version live outside the fixture and are changed by tests
    // here, so they are set again each time. The maps below need no reset because gtest builds a
    // new fixture for each test.
    requestsRateLimit = 60;
    setLowestMaintainedPhpVersion("8.0.0");
  }
  int64_t apply(std::string_view body, Clock::time_point now = kNow) {
    return updateConfig(answer(body), apps, keys, now);
  }
  // Registers the key when the map does not have it yet, so asking for an application can itself
  // change apps.
  Application& app(std::string_view key = kKey) { return getApplication(key, apps); }

  ApplicationMap apps;
  KeyLists keys;
};

// A refused answer still sets the interval, within bounds: 30 is taken, 0 and -5 become 60, and
// the largest 64-bit number becomes 86400, one day. An accepted answer with an empty or absent
// config gives 60 although it asks for 120, even when it says disabled.
TEST_F(UpdateConfig, IntervalOfAnswersThatApplyNothing) {
  struct {
    std::string body;
    int64_t interval;
  } cases[] = {
      {R"({"ok": false, "submit_interval": 30, "rev": 9, "rateLimit": 1, "config": {"k0123456789abcdef": {"realtime": true}}})", 30},
      {R"({"ok": false, "submit_interval": 0})", 60},
      {R"({"ok": false, "submit_interval": -5})", 60},
      {R"({"ok": false, "submit_interval": 9223372036854775807})", 86400},
      {R"({"ok": true, "config": {}, "submit_interval": 120, "rev": 9, "rateLimit": 1})", 60},
      {R"({"ok": true, "submit_interval": 120, "disabled": true})", 60},
  };
  for (const auto& c : cases) {
    apptest::LogTap tap;
    EXPECT_EQ(apply(c.body), c.interval) << c.body;
    EXPECT_EQ(apps.LastRevision, 0) << c.body;
    EXPECT_TRUE(apps.Applications.empty()) << c.body;
    EXPECT_EQ(requestsRateLimit.load(), 60) << c.body;
    EXPECT_TRUE(keys.apiKeys().empty()) << c.body;
    EXPECT_TRUE(tap.lines().empty()) << c.body;
  }
}

TEST_F(UpdateConfig, AppliesRevisionLimitsAndKeys) {
  app("glmB0123456789abcdefghijKL000000");  // not named: keeps its defaults
  apptest::LogTap tap;
  int64_t interval = apply(R"({"ok": true, "rev": 7, "rateLimit": 0, "submit_interval": 120,
      "lowest_maintained_php_version": "8.1.0",
      "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true, "errors": true, "num_keep_traces": 3,
                   "filtered_variables": {"pw": 1, "card": 1}, "boosts": {"1": {}}, "sampling": 1},
                 "0123456789abcdef": {"realtime": false}}})");
  EXPECT_EQ(interval, 120);
  EXPECT_EQ(apps.LastRevision, 7);
  // Zero is a limit to apply, not a missing value, so it replaces the 60 from SetUp.
  EXPECT_EQ(requestsRateLimit.load(), 0);
  EXPECT_EQ(lowestMaintainedPhpVersion(), "8.1.0");
  // The list comes from the answer, so the glmB application is registered but not in it. The keys
  // are in text order, digits before letters, although the answer names them the other way round.
  EXPECT_EQ(keys.apiKeys(), (std::vector<std::string>{"0123456789abcdef", std::string(kKey)}));
  EXPECT_EQ(apps.Applications.size(), 3u);  // the unknown key was registered

  EXPECT_TRUE(app().Config.IsFetched);
  EXPECT_TRUE(app().Config.ErrorsEnabled);
  EXPECT_FALSE(app("glmB0123456789abcdefghijKL000000").Config.IsFetched);
  EXPECT_TRUE(app("glmB0123456789abcdefghijKL000000").Config.RealtimeEnabled);

  EXPECT_TRUE(tap.has("Updating configuration, requested starting with revision 0 and now at revision 7. Enforce ratelimit 0.\n"));
  // Here tpm 3 comes from num_keep_traces, tracepoints 1 is the number of boosts, and the filtered
  // variables appear in text order, card before pw.
  EXPECT_TRUE(tap.has(std::string("Updating configuration for ") + std::string(kShownKey) +
                      ": [err true, errc false, realtime true, txd false, tpm 3, sql false, shell false, lock false, "
                      "vars card, pw, cmds , tracepoints 1, sample 1].\n"));
  EXPECT_TRUE(tap.has("Updating configuration for ***abcdef: [err false"));
  EXPECT_FALSE(tap.text().find(kKey) != std::string::npos) << "API key logged in full";
  EXPECT_FALSE(tap.has(kFifteenMinutes));

  // An empty version text leaves the known one.
  apply(R"({"ok": true, "config": {"k0123456789abcdef": {"realtime": true}}})");
  EXPECT_EQ(lowestMaintainedPhpVersion(), "8.1.0");
}

// The interval becomes 900 when no application in the answer has realtime on, or when the answer
// as a whole is disabled. An empty entry counts as off, although a newly registered application
// starts with realtime on. One application with realtime is enough to keep the 60, and the bounds
// of 60 and 86400 hold here too.
TEST_F(UpdateConfig, FifteenMinuteRule) {
  struct {
    std::string body;
    int64_t interval;
  } cases[] = {
      {R"({"ok": true, "submit_interval": 60, "config": {"a0123456789abcdef": {"realtime": false}, "b0123456789abcdef": {}}})", 900},
      {R"({"ok": true, "submit_interval": 60, "disabled": true, "config": {"a0123456789abcdef": {"realtime": true}}})", 900},
      {R"({"ok": true, "submit_interval": 60, "config": {"a0123456789abcdef": {"realtime": false}, "b0123456789abcdef": {"realtime": true}}})", 60},
      {R"({"ok": true, "submit_interval": 0, "config": {"a0123456789abcdef": {"realtime": true}}})", 60},
      {R"({"ok": true, "submit_interval": 86401, "config": {"a0123456789abcdef": {"realtime": true}}})", 86400},
  };
  for (const auto& c : cases) {
    apptest::LogTap tap(0);  // the message appears at every verbosity
    EXPECT_EQ(apply(c.body), c.interval) << c.body;
    EXPECT_EQ(tap.has(std::string(kFifteenMinutes) + "https://"), c.interval == 900) << c.body;
  }
}

TEST_F(UpdateConfig, CompletesTheReceivedRecord) {
  app();
  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true,
      "lockdown": true, "no_span_sql_http": false, "traces_batch": 0,
      "ops": {"a": {"f": 1}}, "features": {"x": true}, "inactive_services": {"s": true},
      "callbacks": {"1": {"fn": "f"}}, "service_config": {"web": {"response_time_target": 5}}}}})");
  // A reference into the live application, not a copy, so its checks have to come before the next
  // apply.
  const ApplicationConfig& first = app().Config;
  // Lockdown overrides the explicit false of no_span_sql_http.
  EXPECT_TRUE(first.NoSpanSqlHttp);
  EXPECT_EQ(first.TracesBatch, 25);
  ASSERT_NE(first.operation("a"), nullptr);

  // Absent maps are kept from the previous record, "service_config" is not,
  // and an empty object clears.
  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true,
      "traces_batch": 7, "features": {}}}})");
  const ApplicationConfig& second = app().Config;
  // Plain fields are not carried over like the maps: without lockdown in this answer the flag
  // falls back to false.
  EXPECT_FALSE(second.NoSpanSqlHttp);
  EXPECT_EQ(second.TracesBatch, 7);
  EXPECT_NE(second.operation("a"), nullptr);
  EXPECT_TRUE(second.isServiceInactive("s"));
  EXPECT_EQ(second.Callbacks->size(), 1u);
  EXPECT_TRUE(second.Features->empty());
  EXPECT_EQ(second.ServiceConfig, nullptr);

  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true, "ops": {}}}})");
  EXPECT_EQ(app().Config.operation("a"), nullptr);
  EXPECT_EQ(app().Config.TracesBatch, 25);
}

// A long "ops" list is indexed for recording's lookups; an answer without
// "ops" keeps the list and its index, an empty one clears both.
TEST_F(UpdateConfig, LongOperationListsAreIndexed) {
  app();
  std::string ops;
  for (int i = 0; i < 40; ++i) ops += (i ? ", " : "") + std::string(R"("tx)") + std::to_string(i) + R"(": {"f": 1})";
  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true, "ops": {)" + ops + "}}}}");
  const ApplicationConfig& first = app().Config;
  ASSERT_TRUE(first.OperationsIndex);
  // The index remembers the map it was built from. If the two were different objects, lookups
  // could answer from an outdated list.
  EXPECT_EQ(first.OperationsIndex->Source, first.Operations);
  ASSERT_NE(first.operation("tx39"), nullptr);
  EXPECT_TRUE(first.operation("tx39")->isIgnored());
  EXPECT_EQ(first.operation("tx40"), nullptr);
  // Copied rather than referenced, because first names the record that the next apply updates.
  auto index = first.OperationsIndex;

  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true}}})");
  EXPECT_EQ(app().Config.OperationsIndex, index);
  EXPECT_NE(app().Config.operation("tx7"), nullptr);

  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true, "ops": {}}}})");
  EXPECT_FALSE(app().Config.OperationsIndex);
  EXPECT_EQ(app().Config.operation("tx7"), nullptr);
}

// Whether a callgraph is still wanted depends on the clock or on a count. With callgraph_until,
// that time must lie strictly after now, so the exact instant counts as passed. Without it, no
// entry or a count of 0 for the reference_id leaves the callgraph on, and a count of 1 turns it
// off. A false enable_callgraph wins over a time in the future.
TEST_F(UpdateConfig, TracepointsForTheExtension) {
  struct {
    const char* name;
    std::string rule;
    int64_t collectedForRef;  // -1: no entry
    bool callgraph;
  } cases[] = {
      {"until in the future", R"({"transaction": "t", "enable_callgraph": true, "callgraph_until": "2024-05-01T00:01:00Z", "reference_id": "r"})", -1, true},
      {"until passed", R"({"transaction": "t", "enable_callgraph": true, "callgraph_until": "2024-04-30T23:59:59Z"})", -1, false},
      {"until now exactly", R"({"transaction": "t", "enable_callgraph": true, "callgraph_until": "2024-05-01T00:00:00Z"})", -1, false},
      {"switched off", R"({"transaction": "t", "enable_callgraph": false, "callgraph_until": "2024-06-01T00:00:00Z"})", -1, false},
      {"no until, none submitted", R"({"transaction": "t", "enable_callgraph": true, "reference_id": "r"})", -1, true},
      {"no until, count 0", R"({"transaction": "t", "enable_callgraph": true, "reference_id": "r"})", 0, true},
      {"no until, one submitted", R"({"transaction": "t", "enable_callgraph": true, "reference_id": "r"})", 1, false},
  };
  for (const auto& c : cases) {
    ApplicationMap fresh;
    apps = std::move(fresh);
    if (c.collectedForRef >= 0) app().CallgraphsCollectedByRef["r"] = c.collectedForRef;
    // A count under another reference must not influence the rule. It also gives the map something
    // to lose, so that the reset below can be seen.
    app().CallgraphsCollectedByRef["other"] = 4;
    apptest::LogTap tap;
    apply(std::string(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true, "boosts": {"5": )") +
          c.rule + "}}}}");

    const auto& served = *app().Config.TracepointsForExtension;
    ASSERT_EQ(served.size(), 1u) << c.name;
    EXPECT_EQ(served.at(5).Transacation, "t") << c.name;
    EXPECT_EQ(served.at(5).EnableCallgraph, c.callgraph) << c.name;
    EXPECT_EQ(served.at(5).SampleRate, 100) << c.name;
    const char* reset =
        "resetting CallgraphsCollectedByRef since no tracepoints with callgraph enabled are currently present";
    // All counts are dropped once no served tracepoint has its callgraph on. With one submitted,
    // the count first switches the callgraph off and is then cleared in the same apply.
    EXPECT_EQ(tap.has(reset), !c.callgraph) << c.name;
    EXPECT_EQ(app().CallgraphsCollectedByRef.empty(), !c.callgraph) << c.name;
    EXPECT_EQ(app().Strategy->name(), kTracepointStrategy) << c.name;
  }
}

TEST_F(UpdateConfig, DailyPerformanceResetAfter24Hours) {
  const std::string body = R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true}}})";
  app().LastDailyPerformanceReset = kNow;
  app().DailyPerformance.emplace("web", HdrHistogram(1, 60000, 2));
  {
    apptest::LogTap tap(0);
    // One second short of 24 hours keeps the histogram. The full 24 hours below clears it and
    // starts the next period at that time.
    apply(body, kNow + 24h - 1s);
    EXPECT_EQ(app().DailyPerformance.size(), 1u);
    EXPECT_FALSE(tap.has("Resetting daily"));
  }
  apptest::LogTap tap(0);
  apply(body, kNow + 24h);
  EXPECT_TRUE(app().DailyPerformance.empty());
  EXPECT_EQ(app().LastDailyPerformanceReset, kNow + 24h);
  EXPECT_TRUE(tap.has("Resetting daily (24h) histogram per service used for percentile sampler"));
}

TEST_F(UpdateConfig, ChoosesTheStrategyAgain) {
  EXPECT_EQ(app().Strategy->name(), kPreferLeastRecentlyTraced);
  apply(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true, "num_keep_traces": 0}}})");
  EXPECT_EQ(app().Strategy->name(), kDiscardAllSamplingStrategy);
}

class FetchConfig : public ::testing::Test {
 protected:
  // A queue that records what it is given.
  ConfigQueue queue() {
    // set_value throws when called a second time, so a test can hand over one answer. The lambda
    // points at the fixture, which has to outlive it.
    return [this](std::shared_ptr<const ConfigResponse> r) { received.set_value(std::move(r)); };
  }
  std::promise<std::shared_ptr<const ConfigResponse>> received;
};

TEST_F(FetchConfig, HandsTheAnswerToTheQueue) {
  apptest::LogTap tap;
  auto r = fetchConfig(R"({"ok": true, "config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": true}}})", queue());
  ASSERT_TRUE(r.has_value());
  auto handed = received.get_future();
  ASSERT_EQ(handed.wait_for(5s), std::future_status::ready);
  // Both sides are pointers, so this checks that the queue got the very object the caller got.
  EXPECT_EQ(handed.get(), *r);
  EXPECT_TRUE(tap.has(std::string("Config for key ") + std::string(kShownKey) +
                      ": &{Disabled:false ErrorsEnabled:false ErrorsCodeEnabled:false RealtimeEnabled:true "));
  EXPECT_FALSE(tap.text().find(kKey) != std::string::npos);
}

TEST_F(FetchConfig, WithoutQueueNothingIsParsed) {
  apptest::LogTap tap;
  // This body cannot be parsed, so an error about the channel shows that the queue is checked
  // first.
  auto r = fetchConfig("not json", ConfigQueue());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "no config channel provided");
  EXPECT_TRUE(tap.lines().empty());
}

TEST_F(FetchConfig, BadAnswerIsLoggedWithKeysAnonymized) {
  apptest::LogTap tap;
  // The glmA key is masked without being listed. The legacy key has no such prefix, so the caller
  // names it in the last argument.
  auto r = fetchConfig(R"({"config": {"glmA0123456789abcdefghijKL1a2b3c": {"realtime": 1}, "legacy-key-0123456": {}}})",
                       queue(), {"legacy-key-0123456"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(tap.has(
      R"(Failed to parse config JSON '{"config": {"glmA***1a2b3c": {"realtime": 1}, "***123456": {}}}' - Error: 'config answer: "realtime" holds a number, want a bool')"));
  // A wait of 0s just asks for the state: nothing was handed over.
  EXPECT_EQ(received.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(FetchConfig, NullAnswerIsDroppedSilently) {
  apptest::LogTap tap;
  // The text null is valid JSON but holds no answer, so there is no value and, unlike for bad
  // JSON, no log line.
  EXPECT_FALSE(fetchConfig("null", queue()).has_value());
  EXPECT_TRUE(tap.lines().empty());
  EXPECT_EQ(received.get_future().wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace gl
