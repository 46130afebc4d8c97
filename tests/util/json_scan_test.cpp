#include "util/json_scan.h"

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

}  // namespace
}  // namespace gl::json
