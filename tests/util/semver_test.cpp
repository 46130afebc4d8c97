#include "util/semver.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(SemVersion, ParsesLooseFormsAndWritesTheStrictOne) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: not a version
  };
  const Case cases[] = {
      {"8", "8.0.0"},
      {"7.4", "7.4.0"},
      {"8.2.12", "8.2.12"},
      {"8.3.0RC1", "8.3.0-RC1"},
      {"8.3.0-RC1", "8.3.0-RC1"},
      {"8.3RC1", "8.3.0-RC1"},
      {"v3.3.1", "3.3.1"},
      {" 8.1.2\n", "8.1.2"},
      {"8.2.7-1~deb12u1", nullptr},  // "~" is no identifier character
      {"1.2.3+build.5", "1.2.3"},
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"", nullptr},
      {"garbage", nullptr},
      {"3.", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"99999999999999999999.0", nullptr},
  };
  for (const auto& c : cases) {
    auto v = SemVersion::parse(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->str(), c.written) << c.text;
    }
  }
}

TEST(SemVersion, Precedence) {
  // Each version is lower than the next one.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.2",           "2.9.8",            "3.0.0-RC1",
                             "3",            "7.4",           "8.0.0",            "8.3.0RC1",
                             "8.3.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lo = SemVersion::parse(ascending[i]), hi = SemVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(lo && hi) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lo, *hi) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*hi, *lo);
  }
  EXPECT_EQ(*SemVersion::parse("7.4"), *SemVersion::parse("7.4.0"));
  EXPECT_EQ(*SemVersion::parse("1.0.0+a"), *SemVersion::parse("1.0.0+b")) << "build metadata does not count";
  EXPECT_EQ(*SemVersion::parse("1.0.0-rc.01"), *SemVersion::parse("1.0.0-rc.1"));
}

}  // namespace
}  // namespace gl
