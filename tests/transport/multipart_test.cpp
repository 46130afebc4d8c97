#include "transport/multipart.h"

#include <gtest/gtest.h>

#include "fake_backend.h"
#include "log_capture.h"
#include "transport/encode.h"

namespace gl {
namespace {

constexpr std::string_view kBoundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

std::string field(std::string_view name, std::string_view content) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(content);
}
std::string closing() { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }

TEST(generateMultipartBody, ExactBytes) {
  struct Case {
    const char* what;
    MultipartParts parts;
    std::string expected;
  };
  const Case cases[] = {
      {"metadata only", {}, field("metadata", R"({"env":"prod"})") + closing()},
      {"fields follow metadata",
       {{"keyA", "aaa"}, {"keyB", ""}},
       field("metadata", R"({"env":"prod"})") + "\r\n" + field("keyA", "aaa") + "\r\n" + field("keyB", "") +
           closing()},
      {"quote and backslash escaped",
       {{R"(a"b\c)", "x"}},
       field("metadata", R"({"env":"prod"})") + "\r\n" + field(R"(a\"b\\c)", "x") + closing()},
  };
  for (const auto& c : cases) {
    MultipartBody out = generateMultipartBody(R"({"env":"prod"})", c.parts, false, kBoundary);
    EXPECT_EQ(out.Body, c.expected) << c.what;
    EXPECT_EQ(out.ContentType, "multipart/form-data; boundary=" + std::string(kBoundary)) << c.what;
  }
}

TEST(generateMultipartBody, EncodesPartsButNeverMetadata) {
  MultipartBody out = generateMultipartBody("{\"m\":1}", {{"key", "{\"t\":[1]}"}}, true, kBoundary);
  EXPECT_EQ(out.Body, field("metadata", "{\"m\":1}") + "\r\n" + field("key", encode("{\"t\":[1]}")) + closing());
}

TEST(generateMultipartBody, LeavesOutAFieldWhoseNameWouldBreakTheFraming) {
  testing::LogCapture logs;
  const std::string badKey = "glmAabcdefghijklmnopqrstuv\r\n123456";
  MultipartBody out = generateMultipartBody("{}", {{badKey, "x"}, {"good", "y"}}, false, kBoundary);
  EXPECT_EQ(out.Body, field("metadata", "{}") + "\r\n" + field("good", "y") + closing());
  auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("Could not create field in multipart request: ")) << msgs[0];
  EXPECT_EQ(msgs[0].find("abcdefghij"), std::string::npos) << "API key logged in full: " << msgs[0];
  EXPECT_TRUE(logs.lines()[0].starts_with("sender: "));
}

TEST(generateMultipartBody, FreshBoundaryIsSixtyLowerHexDigits) {
  MultipartBody a = generateMultipartBody("{}", {}, true);
  MultipartBody b = generateMultipartBody("{}", {}, true);
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(a.ContentType.starts_with(prefix));
  std::string boundary = a.ContentType.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(a.Body.starts_with("--" + boundary + "\r\n"));
  EXPECT_NE(a.ContentType, b.ContentType);
}

}  // namespace
}  // namespace gl
