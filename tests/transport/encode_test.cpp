#include "transport/encode.h"

#include <gtest/gtest.h>

#include <random>

#include "fake_backend.h"

namespace gl {
namespace {

using testing::decodeBase64;
using testing::gunzip;

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(encode, RoundTripsThroughBase64AndGzip) {
  const std::string inputs[] = {"", "x", R"({"apiKey":"k","spans":[1,2,3]})", std::string(100000, 'a'),
                                randomBytes(70000)};
  for (const auto& input : inputs) {
    std::string text = encode(input);
    auto raw = decodeBase64(text);
    ASSERT_TRUE(raw) << "not Base64 for input of " << input.size() << " bytes";
    auto back = gunzip(*raw);
    ASSERT_TRUE(back) << "not one gzip stream for input of " << input.size() << " bytes";
    EXPECT_EQ(*back, input);
  }
}

TEST(encode, GzipHeaderCarriesNoNameAndZeroTime) {
  auto raw = decodeBase64(encode("hello"));
  ASSERT_TRUE(raw);
  ASSERT_GE(raw->size(), 10u);
  const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
  EXPECT_EQ(b[0], 0x1f);
  EXPECT_EQ(b[1], 0x8b);
  EXPECT_EQ(b[2], 8);  // deflate
  EXPECT_EQ(b[3], 0);  // no name, comment, extra or header CRC
  EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0);  // modification time 0
}

TEST(encode, AppendsToTheWriterAndUsesTheStandardAlphabet) {
  std::string out = "prefix:";
  encode(out, randomBytes(3000));
  ASSERT_TRUE(out.starts_with("prefix:"));
  std::string text = out.substr(7);
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace gl
