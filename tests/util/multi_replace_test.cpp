#include "util/multi_replace.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(MultiReplacer, LeftmostLongestInOnePass) {
  MultiReplacer r({{"abcdefgh", "<1>"},
                   {"abcdefghij", "<2>"},      // longer, same start: wins where it fits
                   {"ghijklmnop", "<3>"},      // overlaps the end of <2>: never seen there
                   {"xyz", "[x]"},             // short needles narrow the filter window
                   {"abcdefgh", "<dup>"},      // a second replacement of a needle is ignored
                   {"", "<empty>"}});
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ab", "ab"},
      {"abcdefgh", "<1>"},
      {"abcdefghij", "<2>"},
      {"abcdefghijklmnop", "<2>klmnop"},
      {"--abcdefgh--abcdefghi", "--<1>--<1>i"},
      {"ghijklmnop", "<3>"},
      {"xyzxyz abcdefgxyz", "[x][x] abcdefg[x]"},
      // The replacement text is not scanned again.
      {"xyzabcdefgh", "[x]<1>"},
      {std::string("\0xyz\0", 5), std::string("\0[x]\0", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(r.apply(c.in), c.out) << c.in;
}

TEST(MultiReplacer, NothingToReplace) {
  MultiReplacer none(std::vector<std::pair<std::string, std::string>>{});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.apply("text"), "text");
  MultiReplacer onlyEmpty(std::vector<std::pair<std::string, std::string>>{{"", "x"}});
  EXPECT_TRUE(onlyEmpty.empty());
  EXPECT_EQ(onlyEmpty.apply("text"), "text");
}

TEST(MultiReplacer, TwentyThousandNeedlesAllFound) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string text, want;
  for (int i = 0; i < 20000; ++i) {
    std::string key = "key-" + std::to_string(i * 7919) + "-" + std::to_string(i);
    pairs.emplace_back(key, "K" + std::to_string(i));
    text += "name=\"" + key + "\";";
    want += "name=\"K" + std::to_string(i) + "\";";
  }
  EXPECT_EQ(MultiReplacer(std::move(pairs)).apply(text), want);
}

}  // namespace
}  // namespace gl
