#include "util/exact_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace gl {
namespace {

// Keys of every length from 1 to 16, some sharing beginnings and ends, one
// with a NUL byte. A key's value is its position + 1.
constexpr ExactKeyTable<int>::Entry kEntries[] = {
    {"a", 1},
    {"ab", 2},
    {"abc", 3},
    {"abcd", 4},
    {"abcde", 5},
    {"abcdef", 6},
    {"abcdefg", 7},
    {"abcdefgh", 8},
    {"abcdefghi", 9},
    {"abcdefghij", 10},
    {"xbcdefghijk", 11},
    {"abcdefghijkl", 12},
    {"abcdefghijklm", 13},
    {"abcdefghijklmn", 14},
    {"abcdefghijklmno", 15},
    {"abcdefghijklmnop", 16},
    {"m.sql", 17},
    {std::string_view("m.sq\0l", 6), 18},
};
constexpr ExactKeyTable<int> kTable(kEntries);

TEST(ExactKeyTable, FindsExactlyTheKeysItHolds) {
  for (const auto& e : kEntries) {
    const int* v = kTable.find(e.key);
    ASSERT_NE(v, nullptr) << e.key;
    EXPECT_EQ(*v, e.value) << e.key;
  }
  // Every key with any one byte changed, one byte more or one less.
  for (const auto& e : kEntries) {
    std::string key(e.key);
    for (size_t i = 0; i < key.size(); ++i) {
      for (char c : {'\0', 'z', '\x80', static_cast<char>(key[i] ^ 0x20)}) {
        std::string other = key;
        other[i] = c;
        if (other == key) continue;
        const int* v = kTable.find(other);
        EXPECT_TRUE(v == nullptr || std::string_view(kEntries[*v - 1].key) == other) << other;
      }
    }
    for (std::string other : {key + "p", key + std::string(1, '\0'), key.substr(0, key.size() - 1)}) {
      const int* v = kTable.find(other);
      EXPECT_TRUE(v == nullptr || std::string_view(kEntries[*v - 1].key) == other) << other;
    }
  }
  EXPECT_EQ(kTable.find(""), nullptr);
  EXPECT_EQ(kTable.find("abcdefghijklmnopq"), nullptr);  // longer than any key
}

}  // namespace
}  // namespace gl
