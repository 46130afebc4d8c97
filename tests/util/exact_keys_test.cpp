#include "util/exact_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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
    const int* v = kTable.find(e.Key);
    ASSERT_NE(v, nullptr) << e.Key;
    EXPECT_EQ(*v, e.Value) << e.Key;
  }
  // Every key with any one byte changed, one byte more or one less.
  for (const auto& e : kEntries) {
    std::string key(e.Key);
    for (size_t i = 0; i < key.size(); ++i) {
      for (char c : {'\0', 'z', '\x80', static_cast<char>(key[i] ^ 0x20)}) {
        std::string other = key;
        other[i] = c;
        if (other == key) continue;
        const int* v = kTable.find(other);
        EXPECT_TRUE(v == nullptr || std::string_view(kEntries[*v - 1].Key) == other) << other;
      }
    }
    for (std::string other : {key + "p", key + std::string(1, '\0'), key.substr(0, key.size() - 1)}) {
      const int* v = kTable.find(other);
      EXPECT_TRUE(v == nullptr || std::string_view(kEntries[*v - 1].Key) == other) << other;
    }
  }
  EXPECT_EQ(kTable.find(""), nullptr);
  EXPECT_EQ(kTable.find("abcdefghijklmnopq"), nullptr);  // longer than any key
  EXPECT_EQ(kTable.longestRun(), 1u);  // a small table: every key in its own slot
}

// Keys longer than 16 bytes that share their first and last eight bytes and
// their length are told apart by their middle, in a table larger than the
// default (built at run time here; the builder is the same).
TEST(ExactKeyTable, LongKeysAndLargeTables) {
  using Table = ExactKeyTable<int, 512>;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("head____" + std::to_string(100 + i) + "____tail");
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<Table::Entry> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], static_cast<int>(i)});
  Table::Entry array[300];
  std::copy(entries.begin(), entries.end(), array);
  auto table = std::make_unique<Table>(array);
  for (size_t i = 0; i < keys.size(); ++i) {
    const int* v = table->find(std::string(keys[i]));
    ASSERT_NE(v, nullptr) << keys[i];
    EXPECT_EQ(*v, static_cast<int>(i));
  }
  for (std::string_view miss : {"head____999____tail", "head____10____tail", "head____1000____tail", "k100", "k"}) {
    EXPECT_EQ(table->find(miss), nullptr) << miss;
  }
}

}  // namespace
}  // namespace gl
