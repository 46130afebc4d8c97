/*
 * Checks parsing of RFC 3339 texts, the printed form, and comparison and conversion against the
 * system clock. Texts are parsed first, and the resulting Timestamp is then read field by field,
 * formatted, compared or converted. An instant is held as whole seconds plus nanoseconds; the
 * offset shows in the printed form but does not affect equality.
 */
#include "appconfig/timestamp.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(ParseRfc3339, ValidTexts) {
  struct {
    const char* text;
    int64_t unixSeconds;
    // Nanoseconds count forward from unixSeconds even before 1970: 0.75 s before the epoch is -1
    // and 250000000. Digits past the ninth are cut, not rounded.
    int32_t nanos;
    const char* shown;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"2024-05-01T12:30:15+02:00", 1714559415, 0, "2024-05-01 12:30:15 +0200 +0200"},
      {"2024-05-01t10:30:15z", 1714559415, 0, "2024-05-01 10:30:15 +0000 UTC"},
      {"2024-02-29T23:59:59.123456789123-00:30", 1709252999, 123456789,
       "2024-02-29 23:59:59.123456789 -0030 -0030"},
      {"2024-05-01T00:00:00.500Z", 1714521600, 500000000, "2024-05-01 00:00:00.5 +0000 UTC"},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, "1969-12-31 23:59:59.25 +0000 UTC"},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds, 0, "0001-01-01 00:00:00 +0000 UTC"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, "9999-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->UnixSeconds, c.unixSeconds) << c.text;
    EXPECT_EQ(t->Nanos, c.nanos) << c.text;
    EXPECT_EQ(formatTimestamp(*t), c.shown) << c.text;
  }
  EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(Timestamp{}.isZero());
}

TEST(ParseRfc3339, InvalidTexts) {
  // Near misses of accepted forms: February 29 fails in 2023 but passes in 2024 above, and second
  // 60 is refused.
  for (const char* text :
       {"", "2024-05-01", "2024-05-01T12:30:15", "2024-05-01 12:30:15Z", "2024-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T23:60:00Z",
        "2024-05-01T23:59:60Z", "2024-05-01T00:00:00.Z", "2024-05-01T00:00:00+0200", "2024-05-01T00:00:00+24:00",
        "2024-05-01T00:00:00Zx", "+2024-05-01T00:00:00Z", "2024-5-01T00:00:00Z", "yesterday"}) {
    EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
  }
}

TEST(Timestamp, ComparesInstantsAcrossZones) {
  auto a = *parseRfc3339("2024-05-01T12:00:00+02:00");
  auto b = *parseRfc3339("2024-05-01T10:00:00Z");
  EXPECT_EQ(a, b);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(b.UnixSeconds));
  // The comparison is strict: an equal instant is not before, one nanosecond later is enough.
  EXPECT_FALSE(isBefore(a, now));
  EXPECT_TRUE(isBefore(a, now + std::chrono::nanoseconds(1)));
  EXPECT_EQ(Timestamp::fromSystem(now - std::chrono::milliseconds(1)).Nanos, 999000000);
}

// Times outside the clock's range go to its nearest end, so ordering against them still works.
TEST(Timestamp, ToSystemKeepsTheOrderAtTheClocksEnds) {
  using Tp = std::chrono::system_clock::time_point;
  auto t = *parseRfc3339("2024-05-01T12:00:00.25+02:00");
  EXPECT_EQ(Timestamp::fromSystem(t.toSystem()), t);
  EXPECT_EQ(Timestamp{}.toSystem(), Tp::min()) << "the zero time comes before every other";
  EXPECT_LT(Timestamp{}.toSystem(), parseRfc3339("1900-01-01T00:00:00Z")->toSystem());
  EXPECT_EQ(parseRfc3339("9999-12-31T23:59:59Z")->toSystem(), Tp::max());
}

}  // namespace
}  // namespace gl
