/*
 * Drives the daemon's monitor synchronously on the test's own thread. A test hands it messages
 * through the handle methods or the inbox, moves a hand-set clock and calls step or handleTick,
 * then inspects what reached the hooks, which collect payloads, trace uploads and snapshots in
 * vectors instead of sending them. The fixture owns the application, key and phpinfo maps the
 * monitor works on, so a test can also read or change them between steps. The configuration,
 * talkedHomeYet and the debug counters are process-wide, so the fixture sets some and several
 * tests compare counter differences.
 */
#include "daemon/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "aggregate/aggregated.h"
#include "app/submission.h"
#include "appconfig/config_decode.h"
#include "base/debug_info.h"
#include "base/log.h"

namespace gl {
namespace {

using ::testing::Field;
using ::testing::Pointee;

using namespace std::chrono_literals;

// Both clocks stand still until advance() moves them by the same amount, so a tick falls due only
// when a test makes time pass.
class FakeClock : public TimeSource {
 public:
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  int64_t firstPeriod = 37;

  std::chrono::system_clock::time_point now() const override { return wall; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  int64_t randomSeconds(int64_t lo, int64_t hi) override {
    // Checks that the monitor asks for a first period of 10 to 59 seconds, and answers with the
    // fixed firstPeriod so that tests can compute the first tick exactly.
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 59);
    return firstPeriod;
  }
  void advance(std::chrono::seconds s) {
    wall += s;
    mono += s;
  }
};

struct Lines {
  std::vector<std::string> lines;
  Lines() {
    daemonLog().setTap([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Lines() { daemonLog().setTap(nullptr); }
  int count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

ConfigAnswer answer(const std::string& json) {
  auto r = decodeConfigResponse(json);
  EXPECT_TRUE(r && *r) << json;
  return std::make_shared<const ConfigResponse>(**r);
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = conf;
    conf.Hostname = "web-1";
    // With 0 the first measurement is submitted at once; tests that want everything to stay in the
    // current interval set it to 1 first.
    talkedHomeYet = 0;
    debugInfo.Measurements = 0;
    inbox_ = std::make_unique<MonitorInbox>();
    MonitorHooks hooks;
    hooks.Submit = [this](std::unique_ptr<AggregatedMeasurementsMap> p, bool apply) {
      talkedHomeYet = 1;  // what a submission task does first
      payloads_.push_back(std::move(p));
      applied_.push_back(apply);
    };
    hooks.SubmitProfile = [this](std::unique_ptr<Profile> p) { uploads_.push_back(std::move(p)); };
    hooks.Publish = [this](std::shared_ptr<const ApplicationSmallMap> s) { snapshots_.push_back(std::move(s)); };
    monitor_ = std::make_unique<Monitor>(*inbox_, apps_, keys_, phpinfo_, "linux", clock_, hooks);
  }
  void TearDown() override {
    conf = saved_;
    talkedHomeYet = 1;
  }

  std::unique_ptr<Measurement> measurement(std::string key, std::string op, int64_t wt) {
    auto m = std::make_unique<Measurement>();
    m->ApiKey = std::move(key);
    m->Operation = std::move(op);
    m->WallTime = wt;
    return m;
  }
  std::unique_ptr<Profile> profile(std::string key, std::string service, std::string cid, bool withSpan = true) {
    auto p = std::make_unique<Profile>();
    p->ApiKey = std::move(key);
    p->Service = std::move(service);
    p->Operation = "/checkout";
    p->CorrelationId = std::move(cid);
    // Tests expect the wall time to be derived from the root span's stop, and to be 0 without
    // spans, so this unrelated value would stand out if it were passed through unchanged.
    p->WallTime = 123456;
    if (withSpan) {
      Span root;
      root.Name = "app";
      root.Starts = {0};
      root.Stops = {1500};
      p->Spans.push_back(root);
    }
    return p;
  }

  Config saved_;
  FakeClock clock_;
  std::unique_ptr<MonitorInbox> inbox_;
  ApplicationMap apps_;
  KeyLists keys_;
  PhpinfoMap phpinfo_;
  std::unique_ptr<Monitor> monitor_;
  std::vector<std::unique_ptr<AggregatedMeasurementsMap>> payloads_;
  std::vector<bool> applied_;
  std::vector<std::unique_ptr<Profile>> uploads_;
  std::vector<std::shared_ptr<const ApplicationSmallMap>> snapshots_;
};

TEST_F(MonitorTest, FirstTickAfterTheRandomPeriodThenTheInterval) {
  auto start = clock_.monotonic();
  EXPECT_EQ(monitor_->nextTick(), start + 37s);
  // One second short of the 37-second period nothing fires; at exactly 37 seconds the tick is due.
  // A payload is built then even though nothing was received.
  clock_.advance(36s);
  monitor_->step(0ms);
  EXPECT_EQ(monitor_->timerSteps(), 0);
  clock_.advance(1s);
  monitor_->step(0ms);
  EXPECT_EQ(monitor_->timerSteps(), 1);
  EXPECT_EQ(monitor_->nextTick(), start + 37s + 60s);
  ASSERT_EQ(payloads_.size(), 1u);
  EXPECT_TRUE(applied_[0]);
}

TEST_F(MonitorTest, IntervalChangeTakesEffectAtTheNextTick) {
  conf.VerbosityLevel = 3;
  Lines log;
  auto start = clock_.monotonic();
  // The interval is taken over even though the answer says ok is false.
  monitor_->handleConfig(answer(R"({"ok":false,"submit_interval":120})"));
  EXPECT_EQ(log.count("Changing timer ticks from 60 seconds to 120 seconds"), 1);
  EXPECT_EQ(snapshots_.size(), 1u) << "a snapshot is published after every answer";
  // The running (random) timer is not touched.
  EXPECT_EQ(monitor_->nextTick(), start + 37s);
  clock_.advance(37s);
  monitor_->step(0ms);
  EXPECT_EQ(monitor_->nextTick(), start + 37s + 120s);
  // Later ticks keep the period without drifting.
  clock_.advance(121s);
  monitor_->step(0ms);
  // The second tick was due at 37 + 120 = 157 seconds but is handled at 158. The next one is 277,
  // counted from the due time; counting from the handling time would give 278 and drift with each
  // late step.
  EXPECT_EQ(monitor_->nextTick(), start + 37s + 240s);
}

TEST_F(MonitorTest, FirstMeasurementIsSubmittedAtOnce) {
  monitor_->handleMeasurement(measurement("0123456789abcdef0123", "/a", 10));
  ASSERT_EQ(payloads_.size(), 1u);
  const auto& first = payloads_[0]->Applications.at("0123456789abcdef0123");
  // The measurement names no service, so it is counted under __default.
  EXPECT_THAT(first->Services.get("__default"), Pointee(Field(&AggregatedService::Count, 1)));
  // Once a submission has started, measurements wait for the tick.
  monitor_->handleMeasurement(measurement("0123456789abcdef0123", "/b", 20));
  EXPECT_EQ(payloads_.size(), 1u);
  clock_.advance(37s);
  monitor_->step(0ms);
  ASSERT_EQ(payloads_.size(), 2u);
  const auto& second = payloads_[1]->Applications.at("0123456789abcdef0123");
  const AggregatedService* fallback = second->Services.get("__default");
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->Count, 1) << "only what arrived after the first submission";
  EXPECT_TRUE(fallback->Operations.contains("/b"));
}

// Measurements of several applications, in runs and interleaved, with keys
// of which one is the start of another: each goes to its own application.
TEST_F(MonitorTest, MeasurementsOfInterleavedApplicationsReachTheirOwn) {
  // Without this the first measurement would be submitted on its own, and the first key's count in
  // the current interval would be 3 instead of 4.
  talkedHomeYet = 1;
  // The second key is the first with one more character, so comparing only the length of the
  // shorter one would merge the two. The order below also returns to a key after others have come
  // between.
  const std::string a = "0123456789abcdef0123", b = "0123456789abcdef01234", c = "fedcba9876543210fedc";
  for (const std::string* key : {&a, &a, &b, &a, &c, &c, &b, &a}) monitor_->handleMeasurement(measurement(*key, "/x", 10));
  const std::pair<const std::string*, int64_t> expected[] = {{&a, 4}, {&b, 2}, {&c, 2}};
  ASSERT_EQ(apps_.Applications.size(), 3u);
  for (const auto& [key, count] : expected) {
    SCOPED_TRACE(*key);
    const Application& app = apps_.Applications.at(*key);
    EXPECT_EQ(app.ApiKey, *key);
    EXPECT_THAT(app.Current->Services.get("__default"), Pointee(Field(&AggregatedService::Count, count)));
  }
}

TEST_F(MonitorTest, BurstBeforeTheFirstSubmissionStartsIsSubmittedOnce) {
  // The submission thread has not run yet (talkedHomeYet stays 0): the burst
  // does not start a submission per item; what follows waits for the tick.
  std::vector<std::unique_ptr<AggregatedMeasurementsMap>> payloads;
  MonitorHooks hooks;
  hooks.Submit = [&](std::unique_ptr<AggregatedMeasurementsMap> p, bool) { payloads.push_back(std::move(p)); };
  Monitor monitor(*inbox_, apps_, keys_, phpinfo_, "linux", clock_, hooks);
  for (int i = 0; i < 100; ++i) monitor.handleMeasurement(measurement("0123456789abcdef0123", "/a", 10));
  ASSERT_EQ(payloads.size(), 1u);
  // 60 seconds is past the 37-second first period, so one tick is due. The first measurement left
  // in the immediate payload, which leaves 99 of the 100 for this one.
  clock_.advance(60s);
  monitor.step(0ms);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1]->Applications.at("0123456789abcdef0123")->Services.get("__default")->Count, 99);
}

TEST_F(MonitorTest, TroubleshootingLineCadence) {
  Lines log;
  // No submission has started yet: every tick carries the hint.
  talkedHomeYet = 0;
  monitor_->handleTick();
  // The tick just handled called the Submit hook, which set the flag to 1; it has to go back to 0
  // for the second tick to count as one before any submission.
  talkedHomeYet = 0;
  monitor_->handleTick();
  EXPECT_EQ(log.count("Troubleshooting: "), 2);
  // Afterwards only on the 1st, 11th, 21st... tick.
  for (int i = 0; i < 20; ++i) monitor_->handleTick();
  // The two ticks above were steps 0 and 1 and these twenty are steps 2 to 21, so only 10 and 20
  // add a line: 2 + 2 = 4.
  EXPECT_EQ(log.count("Troubleshooting: "), 4);  // steps 10 and 20
  EXPECT_EQ(log.count(" | Support: "), 4);
  debugInfo.Measurements = 1;
  // These are steps 22 to 31. Step 30 would carry the hint, but with a measurement counted none is
  // printed any more.
  for (int i = 0; i < 10; ++i) monitor_->handleTick();
  EXPECT_EQ(log.count("Troubleshooting: "), 4);
}

TEST_F(MonitorTest, CliDescriptionsGoToTheCliSlot) {
  // A description goes to the Cli slot only if its SAPI is cli and neither the web flag nor
  // request type w says otherwise; either one alone is enough to send it to Web. The Cli slot's
  // service gets the suffix :cli, so shop becomes shop:cli, while in Web it stays shop.
  struct Case {
    std::string sapi;
    bool web;
    std::string requestType;
    std::string cliService, webService;
  } cases[] = {
      {"cli", false, "", "shop:cli", ""},
      {"cli", false, "w", "", "shop"},
      {"cli", true, "", "", "shop"},
      {"fpm-fcgi", false, "", "", "shop"},
  };
  for (const auto& c : cases) {
    phpinfo_ = {};
    PhpinfoPayload p;
    p.ApiKey = "0123456789abcdef0123";
    p.Service = "shop";
    p.Sapi = c.sapi;
    p.IsWebRequest = c.web;
    p.RequestType = c.requestType;
    monitor_->handlePhpinfo(p);
    EXPECT_EQ(phpinfo_.Cli.Service, c.cliService) << c.sapi << c.web << c.requestType;
    EXPECT_EQ(phpinfo_.Web.Service, c.webService) << c.sapi << c.web << c.requestType;
  }
  // Without a key only command-line descriptions count.
  phpinfo_ = {};
  PhpinfoPayload web;
  web.Sapi = "apache";
  monitor_->handlePhpinfo(web);
  EXPECT_EQ(phpinfo_.Web.Sapi, "");
  EXPECT_FALSE(apps_.Applications.contains(""));
}

TEST_F(MonitorTest, ProcessGroupsAndObservationsOfACommandLineService) {
  talkedHomeYet = 1;
  // This time is shared by the whole process; zero puts it far before the fake wall clock, so a
  // value left by another test cannot decide whether the tick's payload carries process groups.
  lastProcessGroupsSubmissionTime.store(0);
  const std::string key = "0123456789abcdef0123";
  // Traced runs make cli_8.2_ the primary group of shop:cli; the first one
  // only registers the service.
  for (int i = 0; i < 3; ++i) {
    auto p = profile(key, "shop:cli", "");
    // 8.2.12 is shortened to 8.2 in the group name, so the description below, with SAPI cli and
    // php 8.2, falls into the same group as the traces.
    p->ProcessGroup = PhpProcessGroup::create("cli", "8.2.12", "");
    monitor_->handleProfile(std::move(p));
  }
  PhpinfoPayload d;
  d.ApiKey = key;
  d.Service = "shop";
  d.Sapi = "cli";
  d.Extensions.emplace()["php"] = "8.2";
  d.IniInfo.DisplayErrors = 1;
  monitor_->handlePhpinfo(d);
  monitor_->handleTick();
  ASSERT_EQ(payloads_.size(), 1u);
  ASSERT_TRUE(payloads_[0]->Applications.at(key)->Services.contains("shop:cli"));
  const auto& service = *payloads_[0]->Applications.at(key)->Services.get("shop:cli");
  ASSERT_TRUE(service.PrimaryProcessGroup);
  EXPECT_EQ(service.PrimaryProcessGroup->Requests, 2u);
  EXPECT_EQ(service.PrimaryProcessGroup->PhpInfo.Service, "shop:cli");
  EXPECT_EQ(service.ObservationChanges.size(), 9u) << "opcache off: one result for it";
  EXPECT_EQ(service.ErrorObservations.size(), 2u) << "opcache_disabled and errors_displayed";
  EXPECT_FALSE(apps_.Applications.at(key).SeenServices.contains("shop")) << "the description belongs to shop:cli";
}

TEST_F(MonitorTest, AStopTimeNearTheInt64LimitIsHeldWhileRounded) {
  talkedHomeYet = 1;
  auto p = profile("0123456789abcdef0123", "shop", "");
  p->Spans[0].Stops = {INT64_MAX - 1};
  monitor_->handleProfile(std::move(p));
  ASSERT_EQ(uploads_.size(), 1u);
  // The stop is 9223372036854775806 µs. Rounding half up by adding 500 would overflow, and the
  // exact result would end in 776; the expected value is the limit divided by 1000,
  // 9223372036854775.
  EXPECT_EQ(uploads_[0]->WallTime, INT64_MAX / 1000);
}

TEST_F(MonitorTest, TracesUploadedBeforeConfigurationThenOnlyDeveloperTraces) {
  talkedHomeYet = 1;
  const std::string key = "0123456789abcdef0123";
  monitor_->handleProfile(profile(key, "shop", ""));
  ASSERT_EQ(uploads_.size(), 1u) << "no configuration yet: every trace goes up on its own";
  EXPECT_EQ(uploads_[0]->WallTime, 2) << "root span stop 1500 µs, rounded half up";
  EXPECT_EQ(uploads_[0]->Server, "web-1");

  monitor_->handleConfig(answer(R"({"ok":true,"config":{")" + key +
                                R"(":{"realtime":true,"inactive_services":{"old":true}}}})"));
  monitor_->handleProfile(profile(key, "shop", ""));
  EXPECT_EQ(uploads_.size(), 1u) << "ordinary traces go to the sampling strategy";
  monitor_->handleProfile(profile(key, "shop", "dev-42"));
  EXPECT_EQ(uploads_.size(), 2u);
  // This trace also has a correlation id, so only the inactive_services entry for old holds it
  // back.
  monitor_->handleProfile(profile(key, "old", "dev-43"));
  EXPECT_EQ(uploads_.size(), 2u) << "inactive services are never uploaded";
  for (const auto& u : uploads_) EXPECT_TRUE(u->ParsedCanary) << "every upload is prepared first";
}

TEST_F(MonitorTest, SampledTracesArePreparedAndGoIntoTheTicksPayload) {
  talkedHomeYet = 1;
  const std::string key = "0123456789abcdef0123";
  monitor_->handleConfig(answer(R"({"ok":true,"config":{")" + key + R"(":{"realtime":true,"num_keep_traces":2,)"
                                R"("num_max_spans":100,"tx_details":true}}})"));
  ASSERT_EQ(apps_.Applications.at(key).Strategy->name(), "PreferLeastRecentlyTraced");
  const uint32_t discarded = load(debugInfo.DiscardedProfiles);
  for (int64_t stop : {1500, 2500, 3500}) {
    auto p = profile(key, "shop", "");
    // Stops are in microseconds and wall times in milliseconds, so 1500 * 1000 is recorded as
    // 1500.
    p->Spans[0].Stops = {stop * 1000};
    // The strategy refuses traces with a single span, so each gets a second one, copied after the
    // stop is set.
    p->Spans.push_back(p->Spans[0]);
    p->Spans[1].Name = "php";
    monitor_->handleProfile(std::move(p));
  }
  monitor_->handleProfile(profile(key, "shop", ""));  // one span: refused
  EXPECT_EQ(load(debugInfo.DiscardedProfiles) - discarded, 1u);
  EXPECT_TRUE(uploads_.empty());

  clock_.advance(37s);
  monitor_->step(0ms);
  ASSERT_EQ(payloads_.size(), 1u);
  const auto& traces = payloads_[0]->Applications.at(key)->Traces;
  ASSERT_EQ(traces.size(), 2u) << "num_keep_traces";
  for (const auto& t : traces) {
    EXPECT_TRUE(t.ParsedCanary);
    EXPECT_EQ(t.Server, "web-1");
  }
  // They arrived fastest first, so this order shows that they are sorted by wall time and that the
  // 1500 ms trace was the one dropped.
  EXPECT_EQ(traces[0].WallTime, 3500) << "the slowest extra traces first";
  EXPECT_EQ(traces[1].WallTime, 2500);
}

TEST_F(MonitorTest, ProfileWithoutSpansIsOnlyMeasured) {
  talkedHomeYet = 1;
  const std::string key = "0123456789abcdef0123";
  uint32_t discarded = load(debugInfo.DiscardedProfiles);
  monitor_->handleProfile(profile(key, "shop", "", false));
  EXPECT_TRUE(uploads_.empty());
  EXPECT_EQ(load(debugInfo.DiscardedProfiles), discarded) << "not offered to the strategy";
  const AggregatedService* service = apps_.Applications.at(key).Current->Services.get("shop");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Count, 1);
  EXPECT_THAT(service->Operations.get("/checkout"), Pointee(Field(&AggregatedOperation::Max, 0)))
      << "recorded with a wall time of 0";
}

TEST_F(MonitorTest, WallTimeOfAStopNearTheLimitSaturates) {
  talkedHomeYet = 1;
  const std::string key = "0123456789abcdef0123";
  auto p = profile(key, "shop", "");
  // The same limit as in the upload test above, read here from the aggregated operation, so the
  // measured value has to be held as well as the uploaded one.
  p->Spans[0].Stops = {std::numeric_limits<int64_t>::max() - 1};
  monitor_->handleProfile(std::move(p));
  const AggregatedService* service = apps_.Applications.at(key).Current->Services.get("shop");
  ASSERT_NE(service, nullptr);
  EXPECT_THAT(service->Operations.get("/checkout"),
              Pointee(Field(&AggregatedOperation::Max, std::numeric_limits<int64_t>::max() / 1000)));
}

TEST_F(MonitorTest, FlushBuildsThePayloadWithoutApplyingTheAnswer) {
  talkedHomeYet = 1;
  monitor_->handleMeasurement(measurement("0123456789abcdef0123", "/a", 10));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  ASSERT_TRUE(inbox_->push<kFlushIn>(FlushRequest{done}));
  // step handles the request on this thread, so the promise is fulfilled by the time it returns;
  // waiting for 0 seconds checks that without blocking.
  monitor_->step(0ms);
  EXPECT_EQ(finished.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(payloads_.size(), 1u);
  EXPECT_FALSE(applied_[0]);
  EXPECT_THAT(payloads_[0]->Applications.at("0123456789abcdef0123")->Services.get("__default"),
              Pointee(Field(&AggregatedService::Count, 1)));
}

// A shutdown with nothing new to send ends at once instead of waiting for
// a backend that may not answer; anything received since the last payload,
// or deprecations still waiting for theirs, is flushed.
TEST_F(MonitorTest, FlushSubmitsOnlyWhatHasNotBeenSent) {
  talkedHomeYet = 1;
  const std::string key = "0123456789abcdef0123";
  auto flush = [&] {
    size_t before = payloads_.size();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    EXPECT_TRUE(inbox_->push<kFlushIn>(FlushRequest{done}));
    monitor_->step(0ms);
    EXPECT_EQ(finished.wait_for(0s), std::future_status::ready);
    // The promise is fulfilled whether or not a payload was built, so the growth of payloads_ is
    // what tells the two apart.
    return payloads_.size() > before;
  };
  auto tick = [&] {
    clock_.advance(std::chrono::seconds(clock_.firstPeriod));
    monitor_->step(0ms);
  };

  EXPECT_FALSE(flush()) << "nothing ever received";
  monitor_->handleMeasurement(measurement(key, "/a", 10));
  tick();
  EXPECT_FALSE(flush()) << "the measurement went with the tick's payload";
  monitor_->handleMeasurement(measurement(key, "/a", 10));
  EXPECT_TRUE(flush()) << "received after the tick";
  EXPECT_FALSE(applied_.back());

  PhpinfoPayload description;
  description.ApiKey = key;
  monitor_->handlePhpinfo(description);
  EXPECT_TRUE(flush()) << "a runtime description";

  errors::AggregatedError deprecation = errors::AggregatedError::create();
  deprecation.Error.Level = "deprecated";
  // Placed straight into the interval without passing through handleError, so no received message
  // points to it: the flush has to find it by looking at the waiting deprecations.
  getApplication(key, apps_).Current->Deprecations.emplace("fingerprint", deprecation);
  EXPECT_TRUE(flush()) << "a deprecation waiting for its payload";
}

TEST_F(MonitorTest, AcceptedErrorsAreCountedByLevel) {
  const std::string key = "0123456789abcdef0123";
  auto error = [&](std::string level, int64_t count) {
    auto e = std::make_unique<errors::Error>();
    e->ApiKey = key;
    e->Service = "shop";
    e->Operation = "/checkout";
    e->Count = count;
    e->Error.Level = std::move(level);
    e->Error.Type = "E";
    e->Error.Message = level == "deprecated" ? "old" : "m";
    e->Error.File = "/srv/" + e->Error.Level + ".php";
    return e;
  };
  uint32_t errorsBefore = load(debugInfo.Errors), slowBefore = load(debugInfo.SlowSqls),
           deprecationsBefore = load(debugInfo.Deprecations);
  conf.VerbosityLevel = 3;
  Lines log;
  monitor_->handleError(error("error", 1));  // no configuration yet: dropped, not counted
  EXPECT_EQ(load(debugInfo.Errors), errorsBefore);

  monitor_->handleConfig(answer(R"({"ok":true,"config":{")" + key +
                                R"(":{"errors":true,"realtime":true,"deprecation_tracking":true}}})"));
  monitor_->handleError(error("error", 3));
  monitor_->handleError(error("warning", 0));
  monitor_->handleError(error("slowsql", 1));
  monitor_->handleError(error("deprecated", 2));
  // 3 from error plus 1 from warning, whose count of 0 is taken as 1. The slowsql and deprecated
  // ones go to their own counters and are not part of this sum.
  EXPECT_EQ(load(debugInfo.Errors), errorsBefore + 4);
  EXPECT_EQ(load(debugInfo.SlowSqls), slowBefore + 1);
  EXPECT_EQ(load(debugInfo.Deprecations), deprecationsBefore + 2);
  EXPECT_EQ(log.count("accepted error [level: error]."), 1);
  EXPECT_EQ(log.count("accepted error [level: slowsql]."), 1);
  EXPECT_EQ(log.count("Discarding error as no configuration is available."), 1);
  const AggregatedMeasurements& interval = *apps_.Applications.at(key).Current;
  // One entry each for error, warning and slowsql: slow queries have their own counter but share
  // this map, while deprecations are kept apart.
  EXPECT_EQ(interval.Errors.size(), 3u);
  EXPECT_EQ(interval.Deprecations.size(), 1u);
}

}  // namespace
}  // namespace gl
