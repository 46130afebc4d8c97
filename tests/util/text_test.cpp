#include <gtest/gtest.h>

#include "util/printf.h"
#include "util/text.h"

namespace gl::text {
namespace {

TEST(CutForLog, KeepsShortValuesAndMarksTheCut) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...[1 more bytes]"},
      // "é" is two bytes: the cut never splits it.
      {"abc\xc3\xa9xyz", 4, "abc...[5 more bytes]"},
      {"ab\xe2\x82\xac", 4, "ab...[3 more bytes]"},   // "€", three bytes
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80...[1 more bytes]"},
      // Not UTF-8: a run of continuation bytes is cut after three steps back.
      {"a\x80\x80\x80\x80\x80", 5, "a\x80...[4 more bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutForLog(c.in, c.limit).str(), c.out) << c.in;
}

TEST(CutForLog, SixteenMebibytesBecomeALineOfBoundedLength) {
  // Through the log formatter, as log lines use it; %q quotes the cut text.
  std::string huge(16u << 20, 'x');
  std::string shown = sprintf("%s", cutForLog(huge));
  EXPECT_EQ(shown, std::string(kLogNameLimit, 'x') + "...[" + std::to_string(huge.size() - kLogNameLimit) + " more bytes]");
  EXPECT_EQ(sprintf("%q", cutForLog("ab\"c", 2)), R"("ab...[2 more bytes]")");
}

}  // namespace
}  // namespace gl::text
