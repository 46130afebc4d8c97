#include "transport/headers.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(CanonicalHeaderName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-profiler-key", "X-Profiler-Key"},
      {"user-agent", "User-Agent"},
      {"x--a", "X--A"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      {"with space", "with space"},  // not a token: left alone
  };
  for (auto [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

std::vector<std::pair<std::string, std::string>> asPairs(const std::vector<HeaderField>& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) out.emplace_back(f.Name, f.Value);
  return out;
}

TEST(FrameHeaders, OrderAndReplacement) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    HttpHeaders caller;
    double delay;
    P want;
  };
  const Case cases[] = {
      {"no caller headers, first attempt", {}, 0.4, P{{"User-Agent", "UA"}, {"Gloamery-Request-Delay", "0"}}},
      {"caller headers canonical, between",
       {{"content-type", "application/json"}, {"x-profiler-key", "k"}},
       65.7,
       P{{"User-Agent", "UA"}, {"Content-Type", "application/json"}, {"X-Profiler-Key", "k"},
         {"Gloamery-Request-Delay", "65"}}},
      {"caller User-Agent replaces the default in place",
       {{"user-agent", "mine"}, {"X-A", "1"}},
       0,
       P{{"User-Agent", "mine"}, {"X-A", "1"}, {"Gloamery-Request-Delay", "0"}}},
      {"caller delay replaced by the computed one",
       {{"gloamery-request-delay", "999"}},
       120.99,
       P{{"User-Agent", "UA"}, {"Gloamery-Request-Delay", "120"}}},
      {"same name in two spellings: one header", {{"X-A", "1"}, {"x-a", "2"}}, 0,
       P{{"User-Agent", "UA"}, {"X-A", "2"}, {"Gloamery-Request-Delay", "0"}}},
      {"empty value kept", {{"X-Empty", ""}}, 0,
       P{{"User-Agent", "UA"}, {"X-Empty", ""}, {"Gloamery-Request-Delay", "0"}}},
  };
  for (const auto& c : cases) {
    auto got = frameHeaders("UA", c.caller, c.delay);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(asPairs(*got), c.want) << c.what;
  }
}

TEST(FrameHeaders, RefusesHeadersThatWouldSplitTheRequest) {
  const HttpHeaders bad[] = {
      {{"X-Profiler-Op", "GET /\r\nX-Injected: 1"}},
      {{"X-Profiler-Env", "prod\n"}},
      {{"X-Profiler-Op", std::string("a\0b", 3)}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
      {{"X:Y", "v"}},
  };
  for (const auto& h : bad) EXPECT_FALSE(frameHeaders("UA", h, 0)) << h.begin()->first;
  // Tabs and UTF-8 are fine in values.
  EXPECT_TRUE(frameHeaders("UA", {{"X-Profiler-Op", "Caf\xc3\xa9\tcontroller"}}, 0));
}

}  // namespace
}  // namespace gl
