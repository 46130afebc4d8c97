#include "util/json_writer.h"

#include <cmath>

#include <gtest/gtest.h>

namespace gl::json {
namespace {

std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(num(0), "0");
  EXPECT_EQ(num(1.5), "1.5");
  EXPECT_EQ(num(100), "100");
  EXPECT_EQ(num(123456789012.0), "123456789012");
  EXPECT_EQ(num(1e20), "100000000000000000000");
  EXPECT_EQ(num(1e21), "1e+21");
  EXPECT_EQ(num(0.000001), "0.000001");
  EXPECT_EQ(num(0.0000001), "1e-7");
  EXPECT_EQ(num(-2.25), "-2.25");
  std::string out;
  EXPECT_FALSE(appendNumber(out, NAN));
}

TEST(JsonWriter, CommasAndNesting) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.field("a", 1);
  w.key("list");
  w.beginArray();
  w.integer(1);
  w.string("x");
  w.beginObject();
  w.endObject();
  w.null();
  w.endArray();
  w.field("b", true);
  w.key("raw");
  w.raw(R"({"k":2})");
  w.endObject();
  EXPECT_EQ(out, R"({"a":1,"list":[1,"x",{},null],"b":true,"raw":{"k":2}})");
}

}  // namespace
}  // namespace gl::json
