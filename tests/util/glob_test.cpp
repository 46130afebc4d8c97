#include "util/glob.h"

#include <string>

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(GlobMatch, OnlyTheStarIsSpecial) {
  struct {
    const char* pattern;
    const char* value;
    bool want;
  } cases[] = {
      {"*/checkout/*", "/shop/checkout/step1", true},
      {"*/checkout/*", "/shop/cart", false},
      {"*/checkout/*", "/checkout/", true},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "", true},
      {"", "", true},
      {"", "x", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"a*c", "ac", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"a*b*c", "aXbYbZc", true},
      {"*ab", "aab", true},
      {"*ab", "abab", true},
      {"*ab", "aba", false},
      {"?", "x", false},  // no other wildcard
      {"?", "?", true},
      {"[a]", "a", false},
      {"[a]", "[a]", true},
      {"a\\*", "a\\x", true},  // no escapes: the backslash is a plain byte
      {"A*", "abc", false},    // case matters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.value), c.want) << '"' << c.pattern << "\" vs \"" << c.value << '"';
  }
}

TEST(GlobMatch, ManyStarsAgainstALongNearMissStayLinearEnough) {
  // A pattern that makes naive backtracking exponential.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  std::string value(5000, 'a');
  EXPECT_FALSE(globMatch(pattern, value));
  EXPECT_TRUE(globMatch(pattern, value + "b"));
}

}  // namespace
}  // namespace gl
