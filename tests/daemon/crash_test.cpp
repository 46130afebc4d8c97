// The crash report's JSON and its time stamp.
#include "daemon/crash.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "util/json_writer.h"

namespace gl {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; localtime_r is not required to do that by itself.
    tzset();
  }

 private:
  // Copied when the fixture is built, before zone() runs, because setenv may invalidate the
  // pointer getenv returned. An empty optional means TZ was not set, so TearDown removes it.
  std::optional<std::string> saved_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, TimesAreLocalRfc3339WithTrimmedFraction) {
  struct Case {
    const char* tz;
    int64_t nanos;  // since the epoch
    const char* want;
  };
  // POSIX TZ offsets count westward: CEST-2 is two hours ahead of UTC, so 12:00 prints as 14:00
  // with +02:00, and NST+3:30 is behind, giving 08:30 with -03:30.
  const Case cases[] = {
      {"UTC0", 1714564800'000000000, "2024-05-01T12:00:00Z"},
      {"UTC0", 1714564800'500000000, "2024-05-01T12:00:00.5Z"},
      {"UTC0", 1714564800'000000001, "2024-05-01T12:00:00.000000001Z"},
      {"CEST-2", 1714564800'120000000, "2024-05-01T14:00:00.12+02:00"},
      {"NST+3:30", 1714564800'000000000, "2024-05-01T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    // The cast goes to the clock's own tick, which must be as fine as a nanosecond for the
    // .000000001 case to survive.
    EXPECT_EQ(formatRfc3339Local(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(c.nanos)))),
              c.want)
        << c.tz << " " << c.nanos;
  }
}

TEST_F(ZoneTest, CrashJsonKeepsItsKeysAndAnEmptyKeyList) {
  zone("UTC0");
  Crash c{system_clock::time_point(seconds(1714564800)), "Daemon panic in monitor (a.cpp:3): x: stack trace:\n\tf",
          {}, "web-1", "a.cpp", 3};
  std::string out;
  json::Writer w(out);
  writeJson(w, c);
  EXPECT_EQ(out, R"({"time":"2024-05-01T12:00:00Z","msg":"Daemon panic in monitor (a.cpp:3): x: stack trace:\n\tf",)"
                 R"("apps":[],"server":"web-1","file":"a.cpp","line":3})");
  c.Applications = {"key-1", "key-2"};
  out.clear();
  json::Writer w2(out);
  writeJson(w2, c);
  EXPECT_NE(out.find(R"("apps":["key-1","key-2"])"), std::string::npos) << out;
}

}  // namespace
}  // namespace gl
