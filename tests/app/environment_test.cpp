// Process groups and observations of a service as the monitor loop records
// them, and what the measurements payload carries of them.
#include "app/environment.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "aggregate/aggregated.h"
#include "app/config_update.h"
#include "app/payload.h"
#include "app/recording.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/debug_info.h"
#include "log_tap.h"
#include "trace/measurement.h"

namespace gl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1800000000));

// An FPM description whose group is the one of fpmGroup() (the "php" entry
// with one dot), with errors displayed (state 2) and a long socket timeout.
PhpinfoPayload fpmDescription() {
  PhpinfoPayload p;
  p.ApiKey = std::string(kKey);
  p.Service = "shop";
  p.Sapi = "fpm-fcgi";
  p.FpmArgs = "php-fpm: pool www";
  // The map is optional and starts absent, so it has to be created before the entries below are
  // written through it.
  p.Extensions.emplace();
  (*p.Extensions)["php"] = "8.2";
  (*p.Extensions)["gloamery"] = "1.9.2";
  p.IniInfo.OpcacheEnabled = 1;
  p.IniInfo.DisplayErrors = 1;
  p.IniInfo.DefaultSocketTimeout = 90;
  p.GloameryInfo.MonitorMode = "basic";
  return p;
}

// The group's identifier keeps 8.2 of 8.2.12 and takes the pool name from the arguments, giving
// fpm-fcgi_8.2_www. The description above says 8.2 directly and so lands on the same group.
std::shared_ptr<const PhpProcessGroup> fpmGroup() {
  return PhpProcessGroup::create("fpm-fcgi", "8.2.12", "php-fpm: pool www");
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // conf and the submission time are global, so the first is saved for TearDown and the second set
  // to 0. Debug must be off, as it shortens the repeat time of observations. The last step creates
  // shop, which meta() and changes() look up without checking.
  void SetUp() override {
    saved_ = conf;
    conf.Hostname = "web-1";
    conf.Debug = false;
    setLowestMaintainedPhpVersion("8.0.0");
    lastProcessGroupsSubmissionTime.store(0);
    app_ = Application::create(kKey, kStart);
    ASSERT_TRUE(getAggregatedService(app_, "shop"));
  }
  void TearDown() override { conf = saved_; }

  ServiceMetadata& meta() { return app_.SeenServices.at("shop"); }
  std::vector<ObservationChange>& changes() { return app_.Current->Services.get("shop")->ObservationChanges; }
  // Stands for one traced request with one observation at state 2. The group may be null, for a
  // trace that carries none.
  std::unique_ptr<Profile> profile(std::shared_ptr<const PhpProcessGroup> group) {
    auto p = std::make_unique<Profile>();
    p->ApiKey = std::string(kKey);
    p->Service = "shop";
    p->ProcessGroup = std::move(group);
    p->Observations = {{"shopware_debug", 2, ""}};
    return p;
  }

  Config saved_;
  Application app_;
};

TEST_F(EnvironmentTest, CircuitsReportChangesAtOnceAndRepeatsHourly) {
  apptest::LogTap tap;
  // The counter outlives a single test, so the check compares with its value beforehand.
  uint32_t counted = load(debugInfo.ObservationChanges);
  generateObservationsFromPhpinfoPayloadForService(app_, meta(), fpmDescription(), kStart);
  const size_t all = changes().size();
  EXPECT_EQ(all, 12u) << "every check is recorded the first time";
  EXPECT_EQ(load(debugInfo.ObservationChanges), counted + all);
  // The checks report in a fixed order, so the positions are part of what is tested. Displayed
  // errors give state 2 without a value, a timeout of 90 gives state 1 with it.
  EXPECT_EQ(changes()[6], (ObservationChange{2, "web-1", "errors_displayed", ""}));
  EXPECT_EQ(changes()[7], (ObservationChange{1, "web-1", "default_socket_timeout", "90"}));
  auto lines = tap.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("type: errors_displayed") != l.npos; }),
            1)
      << "a circuit's first record logs only the line with the value";
  EXPECT_TRUE(tap.has("Recording observation change for application ***abcdef, service: shop, type: "
                      "errors_displayed changes to 2 based on value: "));

  generateObservationsFromPhpinfoPayloadForService(app_, meta(), fpmDescription(), kStart + 3599s);
  EXPECT_EQ(changes().size(), all) << "unchanged within the hour";

  PhpinfoPayload fixed = fpmDescription();
  fixed.IniInfo.DisplayErrors = 0;
  generateObservationsFromPhpinfoPayloadForService(app_, meta(), fixed, kStart + 3599s);
  ASSERT_EQ(changes().size(), all + 1) << "a change at once";
  EXPECT_EQ(changes().back(), (ObservationChange{0, "web-1", "errors_displayed", ""}));
  lines = tap.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("Recording observation change for application ***abcdef, service: shop, type: "
                       "errors_displayed changes to 0\n");
  })) << "a change of a recorded state also logs the line without the value";

  // Each circuit keeps its own time of last record. At 3600 s eleven of the twelve are an hour old
  // and repeat, while errors_displayed was recorded one second ago and waits: 12 + 1 + 11 is 24,
  // twice the first count.
  generateObservationsFromPhpinfoPayloadForService(app_, meta(), fixed, kStart + 3600s);
  EXPECT_EQ(changes().size(), 2 * all) << "an hour after the first record, everything again but the change";
}

TEST_F(EnvironmentTest, DebugModeRepeatsAfterFiftySeconds) {
  // Debug mode replaces the hour with 50 seconds: 49 s after the first record is too early,
  // exactly 50 s is enough.
  conf.Debug = true;
  ObservationResult r{"open_basedir", 1, ""};
  recordObservationCircuit(app_, kKey, r, meta(), kStart);
  recordObservationCircuit(app_, kKey, r, meta(), kStart + 49s);
  EXPECT_EQ(changes().size(), 1u);
  recordObservationCircuit(app_, kKey, r, meta(), kStart + 50s);
  EXPECT_EQ(changes().size(), 2u);
}

TEST_F(EnvironmentTest, ObservationsFollowThePrimaryGroup) {
  // Traced requests make the FPM pool the primary group.
  recordProfileEnvironment(app_, *profile(fpmGroup()), kStart);
  recordProfileEnvironment(app_, *profile(fpmGroup()), kStart);
  // Both traces count as requests, but their equal observations at the same time leave a single
  // change.
  EXPECT_EQ(meta().PhpProcessGroups.at("fpm-fcgi_8.2_www")->Requests, 2u);
  ASSERT_EQ(changes().size(), 1u) << "the trace's own observations, its group being primary";
  EXPECT_EQ(changes()[0].Type, "shopware_debug");

  auto cli = PhpProcessGroup::create("cli", "8.2.12", "");
  // One cli trace against two from the pool leaves the pool primary.
  recordProfileEnvironment(app_, *profile(cli), kStart + 1s);
  recordProfileEnvironment(app_, *profile(nullptr), kStart + 1s);
  EXPECT_EQ(changes().size(), 1u) << "not the primary group, and no group at all";

  // A description of another group is stored but yields no observations.
  PhpinfoPayload cliDescription = fpmDescription();
  // The pool named in FpmArgs plays no part for cli, hence the identifier cli_8.2_ with nothing
  // after the last underscore.
  cliDescription.Sapi = "cli";
  recordPhpinfo(app_, "shop", cliDescription, kStart + 2s);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(meta().PhpProcessGroups.at("cli_8.2_")->PhpInfo.Sapi, "cli");
  EXPECT_EQ(lastProcessGroupsSubmissionTime.load(), 0);

  // Any value other than 0 would do: it shows whether the call resets the time. A reset to 0 makes
  // the groups due in the next payload.
  lastProcessGroupsSubmissionTime.store(12345);
  recordPhpinfo(app_, "shop", fpmDescription(), kStart + 2s);
  // One change from the traces plus the twelve checks of the description.
  EXPECT_EQ(changes().size(), 13u) << "the primary group's description";
  EXPECT_EQ(lastProcessGroupsSubmissionTime.load(), 12345) << "a known group leaves the cadence alone";
  PhpinfoPayload newPool = fpmDescription();
  newPool.FpmArgs = "php-fpm: pool admin";
  recordPhpinfo(app_, "shop", newPool, kStart + 3s);
  EXPECT_EQ(lastProcessGroupsSubmissionTime.load(), 0) << "a new group goes out with the next payload";

  // A service that was not seen before is ignored, not created.
  recordPhpinfo(app_, "unknown-service", fpmDescription(), kStart);
  EXPECT_EQ(app_.SeenServices.count("unknown-service"), 0u);
}

TEST_F(EnvironmentTest, PayloadCarriesCopiesOfTheGroupsAndTheErrorObservations) {
  for (int i = 0; i < 3; ++i) recordProfileEnvironment(app_, *profile(fpmGroup()), kStart);
  recordPhpinfo(app_, "shop", fpmDescription(), kStart);
  Measurement m;
  m.ApiKey = std::string(kKey);
  m.Service = "shop";
  m.Operation = "/";
  ApplicationMap apps;
  // The application moves into the map and is reached through apps from here on; meta() and
  // changes() would look into the moved-from app_.
  apps.Applications.emplace(std::string(kKey), std::move(app_));
  recordMeasurement(m, apps);

  PayloadContext ctx;
  ctx.Now = unixSeconds(kStart + 10min);
  auto payload = createMeasurementsPayload(apps, ctx);
  const AggregatedService& sent = *payload->Applications.at(std::string(kKey))->Services.get("shop");
  ASSERT_TRUE(sent.PrimaryProcessGroup);
  EXPECT_EQ(sent.PrimaryProcessGroup->ProcessGroup->Identifier, "fpm-fcgi_8.2_www");
  EXPECT_EQ(sent.PrimaryProcessGroup->Requests, 3u);
  EXPECT_EQ(sent.PhpProcessGroups.size(), 1u);
  // Sorted copy, so the check does not depend on the order. The two expected entries have state 2;
  // default_socket_timeout, at state 1, is not sent as an error.
  std::vector<std::string> errors = sent.ErrorObservations;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"errors_displayed", "shopware_debug"}));
  Application& live = apps.Applications.at(std::string(kKey));
  EXPECT_EQ(live.Versions.at("php"), "8.2");
  // The version of the gloamery extension is stored under the name xhpv.
  EXPECT_EQ(live.Versions.at("xhpv"), "1.9.2");
  EXPECT_EQ(payload->Applications.at(std::string(kKey))->Variables.at("php"), "8.2");

  // The monitor loop goes on counting in the live records only.
  recordProfileEnvironment(live, *profile(fpmGroup()), kStart + 11min);
  EXPECT_EQ(live.SeenServices.at("shop").PhpProcessGroups.at("fpm-fcgi_8.2_www")->Requests, 4u);
  EXPECT_EQ(sent.PrimaryProcessGroup->Requests, 3u);
  EXPECT_EQ(sent.PhpProcessGroups.at("fpm-fcgi_8.2_www").Requests, 3u);

  // Within two hours and without a new group, the next payload has none.
  ctx.Now = unixSeconds(kStart + 20min);
  // The next payload needs a request of its own, so that shop is there to look up.
  recordMeasurement(m, apps);
  auto next = createMeasurementsPayload(apps, ctx);
  const AggregatedService& later = *next->Applications.at(std::string(kKey))->Services.get("shop");
  EXPECT_FALSE(later.PrimaryProcessGroup);
  EXPECT_TRUE(later.PhpProcessGroups.empty());
  EXPECT_EQ(later.ErrorObservations.size(), 2u) << "error observations go out with every payload";
}

}  // namespace
}  // namespace gl
