#include "util/utf8.h"

#include <gtest/gtest.h>

namespace gl::utf8 {
namespace {

TEST(Utf8, RepairReplacesEachInvalidByte) {
  struct {
    std::string in, want;
  } cases[] = {
      {"ascii", "ascii"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xc3", "a\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.in), c.want);
    EXPECT_EQ(isValid(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace gl::utf8
