#include "util/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace gl {
namespace {

TEST(ParseDecimal, PlainSignedIntegersWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"200", 200},
      {"999999999999999999", 999999999999999999},  // 18 digits
      {"0000000000000000001", 1},                  // 19 digits
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"+6", 6},
      {"-1", -1},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {"a12", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {"/", std::nullopt},  // the bytes around the digits
      {":", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << c.text;
}

// JSON integer tokens: no plus, no leading zero, a minus only for signed.
TEST(ParseJsonInteger, StrictTokensWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> asUnsigned;
    std::optional<int64_t> asSigned;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"7", 7, 7},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-0", std::nullopt, 0},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"00", std::nullopt, std::nullopt},
      {"-01", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJsonUint(c.text), c.asUnsigned) << c.text;
    EXPECT_EQ(parseJsonInt(c.text), c.asSigned) << c.text;
  }
  EXPECT_EQ(parseJsonUint("255", 255), 255u);
  EXPECT_EQ(parseJsonUint("256", 255), std::nullopt);
}

}  // namespace
}  // namespace gl
