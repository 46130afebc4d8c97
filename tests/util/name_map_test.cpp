#include "util/name_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gl {
namespace {

using ::testing::Pointee;

using namespace std::string_literals;

std::string nameOf(int i) { return "App\\Controller\\Catalog::action" + std::to_string(i); }

TEST(NameMapTest, FindsEveryNameAcrossGrowthAndKeepsReferences) {
  NameMap<int> m;
  int& first = m[nameOf(0)];
  first = -1;
  for (int i = 1; i < 5000; i++) {
    auto [it, added] = m.try_emplace(nameOf(i), i);
    ASSERT_TRUE(added);
    EXPECT_EQ(it->first, nameOf(i));
  }
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(&first, m.get(nameOf(0)));  // entries never move
  for (int i = 1; i < 5000; i++) ASSERT_THAT(m.get(nameOf(i)), Pointee(i)) << i;
  EXPECT_FALSE(m.contains(nameOf(5000)));
  EXPECT_EQ(m.get("nope"), nullptr);
  EXPECT_EQ(m.find("nope"), m.end());

  auto [it, added] = m.try_emplace(nameOf(7), 99);
  EXPECT_FALSE(added);
  EXPECT_EQ(it->second, 7);
}

// The hash of a name depends on its bytes alone, every one of them, and not
// on the bytes around it in memory: names of every length up to 40 (so
// every tail length after whole eight-byte chunks), placed between other
// bytes, and with each byte changed in turn.
TEST(NameMapTest, NameHashReadsEveryByteOfTheNameAndNoOther) {
  for (size_t len = 0; len <= 40; len++) {
    SCOPED_TRACE(len);
    std::string name;
    for (size_t i = 0; i < len; i++) name.push_back(static_cast<char>('a' + (i * 7) % 26));
    const uint64_t h = nameHash(name);
    for (char around : {'\0', 'x', '\xff'}) {
      std::string buffer = std::string(16, around) + name + std::string(16, around);
      EXPECT_EQ(nameHash(std::string_view(buffer).substr(16, len)), h);
    }
    for (size_t i = 0; i < len; i++) {
      std::string changed = name;
      changed[i] = static_cast<char>(changed[i] ^ 0x20);
      EXPECT_NE(nameHash(changed), h) << "byte " << i;
    }
    if (len > 0) {
      EXPECT_NE(nameHash(name.substr(0, len - 1)), h);
    }
  }
}

TEST(NameMapTest, NamesThatDifferLateOrByLengthStayApart) {
  const std::vector<std::string> names = {"",          "a",           "ab",          "abcdefgh",
                                          "abcdefghi", "abcdefgh\0"s, "abcdefgX",    "Abcdefgh",
                                          "\0"s,       "\0\0"s,       "abcdefghabcdefgh"};
  NameMap<size_t> m;
  for (size_t i = 0; i < names.size(); i++) ASSERT_TRUE(m.try_emplace(names[i], i).second) << i;
  for (size_t i = 0; i < names.size(); i++) EXPECT_THAT(m.get(names[i]), Pointee(i)) << i;
  EXPECT_EQ(m.size(), names.size());
}

TEST(NameMapTest, EraseIfCopyAndIterationOrder) {
  NameMap<int> m = {{"c", 3}, {"a", 0}, {"b", 2}, {"d", 0}};
  NameMap<int> copy = m;
  EXPECT_EQ(m.erase_if([](const auto& e) { return e.second == 0; }), 2u);
  std::vector<std::string> left;
  for (const auto& [name, v] : m) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"c", "b"}));  // insertion order
  EXPECT_FALSE(m.contains("a"));
  EXPECT_THAT(m.get("b"), Pointee(2));
  m["a"] = 9;  // the index still works after erasing
  EXPECT_THAT(m.get("a"), Pointee(9));

  EXPECT_EQ(copy.size(), 4u);  // the copy is independent
  EXPECT_THAT(copy.get("a"), Pointee(0));
  copy["c"] = 30;
  EXPECT_THAT(m.get("c"), Pointee(3));
  EXPECT_EQ(m.erase("zzz"), 0u);
  EXPECT_EQ(m.erase("c"), 1u);
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace gl
