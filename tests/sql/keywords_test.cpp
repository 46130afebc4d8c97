// The keyword set: its size, exact (case-sensitive) membership, and the
// words at its edges (longest word, the one with a hyphen).
#include "sql/keywords.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace gl::sql {
namespace {

TEST(SqlKeywords, HoldsEachOf805WordsOnce) {
  auto words = sqlKeywords();
  std::set<std::string_view> unique(words.begin(), words.end());
  EXPECT_EQ(words.size(), 805u);
  EXPECT_EQ(unique.size(), 805u);
  for (std::string_view w : words) {
    EXPECT_TRUE(isSqlKeyword(w)) << w;
    // A copy must be found too: lookups compare text, not addresses.
    EXPECT_TRUE(isSqlKeyword(std::string(w))) << w;
  }
}

TEST(SqlKeywords, Membership) {
  struct Case {
    const char* word;
    bool member;
  };
  const Case cases[] = {
      {"SELECT", true},  {"select", false}, {"Select", false}, {"A", true},
      {"END-EXEC", true}, {"CURRENT_TRANSFORM_GROUP_FOR_TYPE", true}, {"USER", true},
      {"USERS", false},  {"NOW", false},    {"TIMESTAMP", false}, {"", false},
      {"SELECTS", false}, {"SELEC", false}, {"ZONE", false},    {"WRITETEXT", true},
      {"CURRENT_TRANSFORM_GROUP_FOR_TYPES", false}, {"`SELECT`", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSqlKeyword(c.word), c.member) << c.word;
}

}  // namespace
}  // namespace gl::sql
