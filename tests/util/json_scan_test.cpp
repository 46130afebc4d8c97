#include "util/json_scan.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace gl::json {
namespace {

// Feeds `input` in chunks of every size and checks the reported end.
void expectEnd(std::string_view input, size_t want, bool atEof = false) {
  for (size_t chunk = 1; chunk <= input.size(); ++chunk) {
    ValueEndScanner s;
    size_t got = ValueEndScanner::kIncomplete;
    for (size_t i = 0; i < input.size() && got == ValueEndScanner::kIncomplete; i += chunk)
      got = s.feed(input.substr(i, chunk));
    if (got == ValueEndScanner::kIncomplete && atEof) got = s.finish();
    EXPECT_EQ(got, want) << input << " chunk " << chunk;
  }
}

TEST(ValueEndScanner, FindsTheEndOfTheFirstValue) {
  expectEnd(R"({"type":"phpinfo"})", 18);
  expectEnd(R"({"type":"phpinfo"} trailing garbage)", 18);
  expectEnd(R"(  {"a":"}{\"]"}{"b":1})", 15);
  expectEnd(R"([1,[2,{"x":[3]}]],)", 17);
  expectEnd(R"("str\"ing" rest)", 10);
  expectEnd("123 ", 3);
  expectEnd("null", 4, true);
  expectEnd(R"({"a":"\\"})", 10);
}

TEST(ValueEndScanner, IncompleteAndInvalid) {
  ValueEndScanner s;
  EXPECT_EQ(s.feed(R"({"type":"t2","payload":[)"), ValueEndScanner::kIncomplete);
  EXPECT_EQ(s.finish(), ValueEndScanner::kIncomplete);
  EXPECT_FALSE(s.failed());

  ValueEndScanner bad;
  EXPECT_EQ(bad.feed("\x01\x02garbage"), ValueEndScanner::kIncomplete);
  EXPECT_TRUE(bad.failed());
}

// The block scan and the byte scan agree on every input and read split:
// long strings with backslash runs across block edges, brackets inside and
// outside strings, backslashes outside strings (invalid, scanned bytewise).
TEST(ValueEndScanner, BlockScanAgreesWithByteScan) {
  std::mt19937 rng(7);
  const std::string alphabet = R"({}[]""\\ax,:)";
  auto scanAll = [](std::string_view in, size_t chunk, bool blocks, bool& failed) {
    ValueEndScanner s;
    size_t got = ValueEndScanner::kIncomplete;
    for (size_t i = 0; i < in.size() && got == ValueEndScanner::kIncomplete; i += chunk)
      got = blocks ? s.feed(in.substr(i, chunk)) : s.feedBytewise(in.substr(i, chunk));
    failed = s.failed();
    return got;
  };
  for (int round = 0; round < 3000; ++round) {
    size_t len = 64 + rng() % 400;
    std::string in = round % 2 ? "[\"" : "{";
    // Mostly text inside strings, so that values reach deep into the input.
    while (in.size() < len) {
      char c = alphabet[rng() % alphabet.size()];
      in += (rng() % 3 == 0) ? c : 'a';
    }
    if (round % 5 == 0) in.insert(rng() % in.size(), std::string(rng() % 9, '\\'));
    bool failedBytes = false;
    size_t want = scanAll(in, in.size(), false, failedBytes);
    for (size_t chunk : {in.size(), size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{130}}) {
      bool failed = false;
      ASSERT_EQ(scanAll(in, chunk, true, failed), want) << in << " chunk " << chunk;
      ASSERT_EQ(failed, failedBytes);
    }
  }
  // A deep document closing in one block, and a long string of escapes.
  std::string deep = std::string(100, '[') + std::string(100, ']') + "tail";
  expectEnd(deep, 200);
  std::string escapes = "{\"k\":\"" + std::string(301, '\\') + "\"\"}" + std::string(70, ' ');
  bool f = false;
  EXPECT_EQ(scanAll(escapes, escapes.size(), true, f), scanAll(escapes, escapes.size(), false, f));
}

}  // namespace
}  // namespace gl::json
