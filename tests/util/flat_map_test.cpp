#include "util/flat_map.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace gl {
namespace {

int sign(int x) { return (x > 0) - (x < 0); }

// The in-line key order must be the byte order of the text: short keys read
// with overlapping loads, keys equal in their first eight bytes, embedded
// NULs (a zero byte is not padding), bytes above 0x7F (unsigned).
TEST(FlatMap, KeyOrderIsTheOrderOfTheText) {
  using namespace std::string_literals;
  const std::vector<std::string> keys = {
      "",         "a",         "b",          "ab",        "a\0"s,      "a\0\0"s,     "abc",      "abd",
      "gl.s",     "gl.key",    "gl.keys",    "gl.rt",     "gl.tx",     "http.url",   "http.urm", "http.url\0"s,
      "http.urlx", "http.method", "http.methoe", "php.exit_status", "php.exit_statut", "\xC3\xA9", "\xFF",
      "\x7F",     "abcdefgh",  "abcdefghi",  "abcdefgh\0"s, "abcdefgg\xFF", "0123456789abcdef", "0123456789abcdeg",
      "0123456789abcdef0"};
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      int want = sign(std::string_view(a).compare(b));
      EXPECT_EQ(sign(compareKeys(a, b)), want) << testing::PrintToString(a) << " " << testing::PrintToString(b);
      EXPECT_EQ(equalKeys(a, b), want == 0) << testing::PrintToString(a) << " " << testing::PrintToString(b);
    }
  }
}

// The prefix numbers of the field tables are worked out at compile time;
// they must equal those worked out at run time for every key length.
constexpr std::string_view kPrefixText = "php.exit_status";

TEST(FlatMap, KeyPrefixSameAtCompileAndRunTime) {
  constexpr std::string_view kText = kPrefixText;
  constexpr auto atCompile = [] {
    constexpr std::string_view kText = kPrefixText;
    std::array<uint64_t, kText.size() + 1> p{};
    for (size_t n = 0; n <= kText.size(); ++n) p[n] = keyPrefix(kText.substr(0, n));
    return p;
  }();
  for (size_t n = 0; n <= kText.size(); ++n) {
    std::string runtime(kText.substr(0, n));
    EXPECT_EQ(keyPrefix(runtime), atCompile[n]) << n;
  }
}

// Random keys over a small alphabet (long shared beginnings, NULs, high
// bytes): a map built from them in any order iterates in text order, keeps
// the last value of a repeated key and finds every key.
TEST(FlatMap, RandomKeysSortAndLookUp) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', '.', '\0', '\xE9'};
  for (int round = 0; round < 200; ++round) {
    StringMap::storage_type entries;
    size_t n = 1 + rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      std::string k(rng() % 12, 'a');
      for (char& ch : k) ch = alphabet[rng() % sizeof alphabet];
      entries.emplace_back(k, std::to_string(i));
    }
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : entries) want[k] = v;
    StringMap m = StringMap::fromUnsorted(StringMap::storage_type(entries));
    ASSERT_EQ(m.size(), want.size());
    auto it = want.begin();
    for (const auto& [k, v] : m) {
      EXPECT_EQ(k, it->first);
      EXPECT_EQ(v, it->second);
      ++it;
    }
    for (const auto& [k, v] : want) {
      const std::string* got = m.get(k);
      ASSERT_NE(got, nullptr) << testing::PrintToString(k);
      EXPECT_EQ(*got, v);
      EXPECT_FALSE(m.contains(k + 'z'));
    }
  }
}

// The order that sorted the last map is tried first: maps of the same size
// one after another, with the same keys in the same order, the same keys
// in another order, a repeated key, keys that differ only after their
// eighth byte, are each built right.
TEST(FlatMap, SameSizedMapsInARow) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const Entries sequences[] = {
      {{"gl.key", "1"}, {"gl.s", "2"}, {"http.url", "3"}, {"a", "4"}},
      {{"gl.key", "1"}, {"gl.s", "2"}, {"http.url", "3"}, {"a", "4"}},
      {{"a", "1"}, {"http.url", "2"}, {"gl.s", "3"}, {"gl.key", "4"}},
      {{"gl.key", "1"}, {"gl.s", "2"}, {"gl.key", "3"}, {"a", "4"}},
      {{"gl.key", "1"}, {"gl.s", "2"}, {"http.url", "3"}, {"a", "4"}},
      {{"gl.key", "1"}, {"gl.s", "2"}, {"http.urlb", "3"}, {"http.urla", "4"}},
      {{"gl.key", "1"}, {"gl.s", "2"}, {"http.urlb", "3"}, {"http.urla", "4"}},
      {{"gl.key", "1"}, {"gl.s", "2"}, {"http.url", "3"}, {"http.url", "4"}},
  };
  for (const auto& entries : sequences) {
    std::map<std::string, std::string> want(entries.begin(), entries.end());
    for (const auto& [k, v] : entries) want[k] = v;  // the later of a repeated key
    StringMap m = StringMap::fromUnsorted(StringMap::storage_type(entries.begin(), entries.end()));
    EXPECT_EQ(std::vector(m.begin(), m.end()), Entries(want.begin(), want.end()));
  }
}

}  // namespace
}  // namespace gl
