#include "base/api_key.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(anonymizeApiKey, Forms) {
  struct {
    std::string key, want;
  } cases[] = {
      {"glmA0123456789abcdefghijKL1a2b3c", "glmA***1a2b3c"},
      // An upper-case checksum digit is not the prefixed form.
      {"glmA0123456789abcdefghijKL1a2B3c", "***1a2B3c"},
      // A lower-case type letter is not the prefixed form either.
      {"glma0123456789abcdefghijKL1a2b3c", "***1a2b3c"},
      {"", "API_KEY_MISSING"},
      {std::string(15, 'k'), "API_KEY_TO_SHORT"},
      {"0123456789abcdef", "***abcdef"},
      {"abcdefghijklmnopqrstuvwxyz012345", "***012345"},
      {std::string(33, 'k'), "API_KEY_TO_LONG"},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizeApiKey(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace gl

namespace gl {
namespace {

TEST(AnonymizeApiKeysInText, ReplacesKnownAndPrefixedKeys) {
  const std::vector<std::string> known = {"legacy-key-0123456", "short"};
  struct {
    std::string text, want;
  } cases[] = {
      {R"({"glmA0123456789abcdefghijKL1a2b3c":1})", R"({"glmA***1a2b3c":1})"},
      {"glmA0123456789abcdefghijKL1a2b3c", "glmA***1a2b3c"},
      // Part of a longer word: not a key of its own.
      {"xglmA0123456789abcdefghijKL1a2b3c", "xglmA0123456789abcdefghijKL1a2b3c"},
      {"glmA0123456789abcdefghijKL1a2b3cd", "glmA0123456789abcdefghijKL1a2b3cd"},
      {"glm glmA0123456789abcdefghijKL1a2b3c glmZ", "glm glmA***1a2b3c glmZ"},
      {"a legacy-key-0123456 b legacy-key-0123456", "a ***123456 b ***123456"},
      // Known keys shorter than 8 characters are left alone.
      {"short", "short"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizeApiKeysInText(c.text, known), c.want) << c.text;
}

}  // namespace
}  // namespace gl

namespace gl {
namespace {

TEST(AnonymizeApiKeysInText, OverlappingKnownKeysLeaveNoKeyWhole) {
  // Scanning from the left, the longer key starting at a place wins; a key
  // that begins inside a replaced one is never left whole either.
  const std::vector<std::string> known = {"0123456789abcdef", "0123456789abcdefXYZ1", "89abcdefXYZ1-tail-key"};
  EXPECT_EQ(anonymizeApiKeysInText("<0123456789abcdefXYZ1-tail-key>", known), "<***efXYZ1-tail-key>");
  EXPECT_EQ(anonymizeApiKeysInText("0123456789abcdef 89abcdefXYZ1-tail-key", known), "***abcdef ***il-key");
}

}  // namespace
}  // namespace gl
