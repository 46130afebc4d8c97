#include "util/printf.h"

#include <cmath>

#include <gtest/gtest.h>

namespace gl {
namespace {

struct Rec {
  std::string Name;
  int64_t Pid;
};
void formatValue(std::string& out, const Rec& r, bool withNames) {
  out += withNames ? sprintf("{Name:%s Pid:%d}", r.Name, r.Pid) : sprintf("{%s %d}", r.Name, r.Pid);
}

TEST(Printf, Verbs) {
  struct Case {
    std::string got, want;
  };
  Rec rec{"fpm", 42};
  std::vector<std::string> keys{"a", "b"};
  Case cases[] = {
      {sprintf("%s and %d", "text", 42), "text and 42"},
      {sprintf("%d", -7), "-7"},
      {sprintf("%d", uint32_t{4000000000u}), "4000000000"},
      {sprintf("%t/%t", true, false), "true/false"},
      {sprintf("%v %v %v", "x", 3, true), "x 3 true"},
      {sprintf("%.2f", 3.14159), "3.14"},
      {sprintf("%.2f", 2.0), "2.00"},
      {sprintf("%.2f", -HUGE_VAL), "-Inf"},
      {sprintf("%.2f", HUGE_VAL), "+Inf"},
      {sprintf("%.2f", std::nan("")), "NaN"},
      {sprintf("100%%"), "100%"},
      {sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {sprintf("%q", std::string("\x01\xff ok")), "\"\\x01\\xff ok\""},
      {sprintf("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {sprintf("%q", "a\xd8\x9c\xe1\xa0\x8e\xe2\x80\x8b"), "\"a\\u061c\\u180e\\u200b\""},  // format characters
      {sprintf("%+v", rec), "{Name:fpm Pid:42}"},
      {sprintf("%v", rec), "{fpm 42}"},
      {sprintf("%v", keys), "[a b]"},
      {sprintf("%s", Error("boom")), "boom"},
      {sprintf("%5d|%-4s|%03d", 42, "ab", 7), "   42|ab  |007"},
      {sprintf("%x", 255), "ff"},
      {sprintf("%v", 1.5), "1.5"},
      {sprintf("%v", 1000000.0), "1e+06"},
      {sprintf("%v", 100000.0), "100000"},
      {sprintf("%v", 0.0001), "0.0001"},
      {sprintf("%v", 0.00001), "1e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Printf, MismatchesNeverCrash) {
  EXPECT_EQ(sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(sprintf("end %"), "end %!(NOVERB)");
}

}  // namespace
}  // namespace gl
