// recordError: the discard rules in their order with their log lines, the
// slow-query threshold, lockdown, filtered and personal annotations, the
// service and transaction of the interval, and the aggregates (deprecations
// apart).
#include "app/error_recording.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "aggregate/aggregated.h"
#include "app/application.h"
#include "errors/fingerprint.h"
#include "log_tap.h"

namespace gl {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1800000000;

class ErrorRecordingTest : public ::testing::Test {
 protected:
  // Besides gtest, DiscardRulesInOrder calls this before each case, so it has to set every field
  // that a case changes. With these values none of the switches discards an error; slow queries
  // still have to last 5000 ms.
  void SetUp() override {
    ApplicationConfig& c = app().Config;
    c.IsFetched = true;
    c.ErrorsEnabled = true;
    c.RealtimeEnabled = true;
    c.DeprecationTracking = true;
    c.NoSpanSqlHttp = false;
    c.Lockdown = false;
    c.MinSqlLongQueryTimeMs = 5000;
  }

  Application& app() { return getApplication(kKey, apps_); }

  // The type and the trace feed the fingerprint, so two errors of level error that differ just in
  // message or transaction fall into one aggregate.
  static errors::Error error(std::string level, std::string service = "shop", std::string op = "/checkout") {
    errors::Error e;
    e.ApiKey = std::string(kKey);
    e.Service = std::move(service);
    e.Operation = std::move(op);
    e.Count = 1;
    e.Error.Level = std::move(level);
    e.Error.Type = "RuntimeException";
    e.Error.Message = "boom";
    e.Error.File = "/srv/a.php";
    e.Error.Line = 7;
    e.Error.StringTrace = "#0 /srv/b.php(3): f()";
    return e;
  }

  // Takes the error by value, so recordError works on a copy and the test's own object stays as it
  // was.
  bool record(errors::Error e) { return recordError(e, apps_, kNow); }

  ApplicationMap apps_;
};

// The order is shown by breaking two rules at once: realtime is off as well in the cases about
// disabled errors, SQL details and deprecations, yet the log names the earlier rule. The last case
// has errors disabled too but ends at realtime, because slowsql is not subject to the errors
// switch.
TEST_F(ErrorRecordingTest, DiscardRulesInOrder) {
  struct Case {
    const char* level;
    std::function<void(ApplicationConfig&)> configure;
    std::string line;
  };
  const Case cases[] = {
      {"error", [](ApplicationConfig& c) { c.IsFetched = false; }, "Discarding error as no configuration is available."},
      {"error", [](ApplicationConfig& c) { c.ErrorsEnabled = false; c.RealtimeEnabled = false; },
       "Discarding error as errors are disabled."},
      {"slowsql", [](ApplicationConfig& c) { c.NoSpanSqlHttp = true; c.RealtimeEnabled = false; },
       "Discard slowsql when SQL Details are not activated."},
      {"deprecated", [](ApplicationConfig& c) { c.DeprecationTracking = false; c.RealtimeEnabled = false; },
       "Discarding deprecation as deprecation tracking is disabled."},
      {"warning", [](ApplicationConfig& c) { c.RealtimeEnabled = false; },
       "Discard error collection when realtime is disabled."},
      {"slowsql", [](ApplicationConfig& c) { c.ErrorsEnabled = false; c.RealtimeEnabled = false; },
       "Discard error collection when realtime is disabled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    c.configure(app().Config);
    apptest::LogTap log(3);
    EXPECT_FALSE(record(error(c.level)));
    // A single line means that the first matching rule ends the call.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(c.line), std::string::npos) << log.lines()[0];
    EXPECT_TRUE(app().Current->Errors.empty());
  }
}

TEST_F(ErrorRecordingTest, SlowQueryThreshold) {
  struct Case {
    std::string duration;
    bool kept;
  };
  // The annotation is in microseconds and the limit in milliseconds: 4999999 is below 5000 ms and
  // dropped, 5000000 equals it and is kept. A missing or unreadable duration keeps the query,
  // while -1 is a number below the limit and drops it.
  const Case cases[] = {{"4999999", false}, {"5000000", true}, {"abc", true}, {"", true}, {"-1", false}};
  for (const Case& c : cases) {
    errors::Error e = error("slowsql");
    // The empty case means no annotation at all, not one with empty text.
    if (!c.duration.empty()) e.Error.Annotations["duration"] = c.duration;
    apptest::LogTap log(3);
    EXPECT_EQ(record(e), c.kept) << c.duration;
    EXPECT_EQ(log.has("Discarding slow SQL query with duration below 5000 ms"), !c.kept);
  }
}

TEST_F(ErrorRecordingTest, AnnotationsAndLockdown) {
  // A value of 1 removes the annotation; keep has 2 and stays.
  app().Config.FilteredVariables = std::make_shared<const IntMap>(IntMap{{"token", 1}, {"keep", 2}});
  errors::Error e = error("error");
  // The URL loses its query, and the path segment a%40b.c is recognised as an email address
  // although its @ is percent-encoded. Names such as email, ip and cookie are removed without
  // being configured.
  e.Error.Annotations = {{"http.url", "/users/a%40b.c/edit?pw=1"}, {"token", "t"}, {"keep", "k"},
                         {"email", "a@b.c"},  {"ip", "1.2.3.4"},     {"ipv4", "x"},
                         {"ipv6", "x"},       {"cookie", "c"},       {"remote_addr", "x"},
                         {"user_agent", "x"}, {"username", "x"},     {"server.host", "web-1"}};
  ASSERT_TRUE(record(e));
  const errors::AggregatedError& agg = app().Current->Errors.begin()->second;
  EXPECT_EQ(agg.Error.Annotations,
            (errors::AnnotationMap{{"http.url", "/users/{email}/edit"}, {"keep", "k"}, {"server.host", "web-1"}}));
  EXPECT_EQ(agg.Error.Message, "boom");

  app().Config.Lockdown = true;
  errors::Error locked = error("error", "shop", "/other");
  // Another type gives another fingerprint; with the same one this error would join the aggregate
  // above.
  locked.Error.Type = "OtherException";
  locked.Error.Annotations = {{"http.url", "/a?x=1"}, {"http.host", "h"},      {"php.script", "s"},
                              {"http.method", "GET"}, {"http.status", "500"}, {"php.exit_status", "1"},
                              {"title", "t"},         {"custom", "c"}};
  ASSERT_TRUE(record(locked));
  const errors::AggregatedError* lockedAgg = nullptr;
  for (const auto& [key, a] : app().Current->Errors) {
    if (a.Operations.contains("/other")) lockedAgg = &a;
  }
  ASSERT_NE(lockedAgg, nullptr);
  EXPECT_EQ(lockedAgg->Error.Message, "[Filtered out due to Privacy Lockdown]");
  // Six names get through lockdown, while title and custom are gone. The URL again comes without
  // its query.
  EXPECT_EQ(lockedAgg->Error.Annotations,
            (errors::AnnotationMap{{"http.url", "/a"}, {"http.host", "h"}, {"php.script", "s"},
                                   {"http.method", "GET"}, {"http.status", "500"}, {"php.exit_status", "1"}}));
}

TEST_F(ErrorRecordingTest, AggregatesByFingerprintDeprecationsApart) {
  apptest::LogTap log(3);
  // The service name all and the empty one below both end up as __default.
  ASSERT_TRUE(record(error("error", "all", "/a")));
  errors::Error second = error("error", "", "/b");
  second.Error.Message = "other text, same chain";
  second.Count = 2;
  ASSERT_TRUE(record(second));
  errors::Error deprecation = error("deprecated", "shop", "/a");
  // A deprecation is fingerprinted without the trace, so its key is that of the bare text
  // RuntimeException.
  deprecation.Error.Message = "RuntimeException";
  ASSERT_TRUE(record(deprecation));

  AggregatedMeasurements& interval = *app().Current;
  ASSERT_EQ(interval.Errors.size(), 1u);
  // The input is the type, three dots and the function f from the trace. The counts 1 and 2 make 3
  // occurrences, split by transaction, and the message kept is that of the later error.
  const std::string fingerprint = errors::fingerprintOf("RuntimeException...f");
  const errors::AggregatedError& agg = interval.Errors.at(fingerprint);
  EXPECT_EQ(agg.Occurances, 3);
  EXPECT_EQ(agg.Operations, (std::map<std::string, int64_t, std::less<>>{{"/a", 1}, {"/b", 2}}));
  EXPECT_EQ(agg.Service, "__default");
  EXPECT_EQ(agg.Error.Message, "other text, same chain");
  EXPECT_EQ(agg.Error.RecordedAt, kNow);
  EXPECT_EQ(agg.Error.Source, "/srv/a.php:7");
  ASSERT_EQ(interval.Deprecations.size(), 1u);
  EXPECT_EQ(interval.Deprecations.begin()->first, errors::fingerprintOf("RuntimeException"));
  // The services and transactions exist in the interval, without requests.
  const AggregatedService* fallback = interval.Services.get("__default");
  ASSERT_NE(fallback, nullptr);
  const AggregatedOperation* b = fallback->Operations.get("/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Count, 0);
  const AggregatedService* shop = interval.Services.get("shop");
  ASSERT_NE(shop, nullptr);
  EXPECT_TRUE(shop->Operations.contains("/a"));
  EXPECT_TRUE(log.has("error detected  and fingerprinted " + fingerprint + " and level error"));

  // Without any fingerprint input: aggregated by source.
  errors::Error bare = error("error");
  // Either the type or the trace would still feed the fingerprint, so both are removed; the key is
  // then the file and line.
  bare.Error.Type = std::nullopt;
  bare.Error.StringTrace.clear();
  ASSERT_TRUE(record(bare));
  EXPECT_TRUE(interval.Errors.contains("/srv/a.php:7"));

  // A service the aggregation refuses: dropped.
  EXPECT_FALSE(record(error("error", "bad name")));
}

}  // namespace
}  // namespace gl
