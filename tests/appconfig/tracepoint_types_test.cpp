/*
 * Compares the exact JSON text, key order included, that writeJson produces for tracepoint and
 * callback configs.
 */
#include "appconfig/tracepoint_types.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

template <class T>
std::string toJson(const T& v) {
  std::string out;
  json::Writer w(out);
  writeJson(w, v);
  return out;
}

TEST(TracepointTypes, ExtensionJson) {
  // Angle brackets are written as unicode escapes.
  EXPECT_EQ(toJson(TracepointConfig{"checkout<1>", true, 100, "ref-1"}),
            R"({"transaction":"checkout\u003c1\u003e","callgraph":true,"sample_rate":100,"ref":"ref-1"})");
  EXPECT_EQ(toJson(TracepointConfig{"t", false, 100, ""}),
            R"({"transaction":"t","callgraph":false,"sample_rate":100,"ref":""})");
  EXPECT_EQ(toJson(CallbackConfig{"Cart", "add"}), R"({"c":"Cart","fn":"add"})");
  // An empty first field leaves out the "c" key, whereas an empty ref above is still written.
  EXPECT_EQ(toJson(CallbackConfig{"", "strlen"}), R"({"fn":"strlen"})");
}

}  // namespace
}  // namespace gl
