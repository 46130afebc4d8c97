#include "trace/request_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "trace/crawler.h"
#include "trace/span_parser.h"
#include "trace_test_support.h"

namespace gl {
namespace {

const ApplicationSmallMap kNoConfig;

// The measurement of a lone root span, checked to be the same when read
// straight from the text (decodeAndParseTraceV2).
Measurement measure(std::string_view rootJson, const ApplicationSmallMap& m = kNoConfig) {
  std::string payload = "[" + std::string(rootJson) + "]";
  TraceSpanList spans = testing::spansFrom(payload);
  auto r = parseTraceV2AsMeasurement(m, spans.at(0));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message);
  if (!r) return Measurement{};
  auto direct = decodeAndParseTraceV2(payload, m);
  EXPECT_TRUE(direct && direct->Measurements.size() == 1 && *direct->Measurements[0] == **r) << payload;
  return **r;
}

std::string root(std::string_view annotations, std::string_view extra = R"("d":1000)") {
  return R"({"n":"php",)" + std::string(extra) + R"(,"a":{)" + std::string(annotations) + "}}";
}

TEST(ParseTraceV2AsMeasurement, RootWithoutAnnotationsFails) {
  TraceSpanList spans = testing::spansFrom(R"([{"n":"php","a":{}}])");
  auto r = parseTraceV2AsMeasurement(kNoConfig, spans[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Root span has no annotations");
}

TEST(ParseTraceV2AsMeasurement, TimesAndMemory) {
  struct Case {
    std::string extra;
    int64_t wallTime, memory;
  };
  const Case cases[] = {
      {R"("d":1499)", 1, 0},
      {R"("d":1500)", 2, 0},
      {R"("d":499)", 0, 0},
      {R"("d":0,"ms":1048576,"mc":1023)", 0, 1024},
      // Durations beyond int64 saturate instead of wrapping around.
      {R"("d":9223372036854775806)", 9223372036854775, 0},
      {R"("d":18446744073709551615)", 9223372036854775, 0},
  };
  for (const auto& c : cases) {
    Measurement m = measure(root(R"("x":"y")", c.extra));
    EXPECT_EQ(m.WallTime, c.wallTime) << c.extra;
    EXPECT_EQ(m.Memory, c.memory) << c.extra;
  }
}

TEST(ParseTraceV2AsMeasurement, HeaderFields) {
  struct Case {
    std::string annotations;
    std::string service, operation;
    int64_t status;
    bool error;
  };
  const Case cases[] = {
      {R"("php.sapi":"cli","http.status":"500")", "__default:cli", "default", 0, false},
      {R"("php.sapi":"fpm-fcgi","http.status":"500")", "__default", "default", 500, true},
      {R"("php.sapi":"fpm-fcgi","http.status":"404","gl.s":"shop")", "shop", "default", 404, false},
      {R"("php.sapi":"cli","php.exit_status":"3","gl.rt":"w")", "__default", "default", 0, true},
      {R"("php.sapi":"cli","php.exit_status":"0")", "__default:cli", "default", 0, false},
      {R"("gl.tx":"/search?q=x","php.script":"/s.php")", "__default", "/search", 0, false},
      {R"("php.script":"/s.php?x")", "__default", "/s.php", 0, false},
      {R"("gl.tx":"\u0000")", "__default", "default", 0, false},
  };
  for (const auto& c : cases) {
    Measurement m = measure(root(c.annotations));
    EXPECT_EQ(m.Service, c.service) << c.annotations;
    EXPECT_EQ(m.Operation, c.operation) << c.annotations;
    EXPECT_EQ(m.StatusCode, c.status) << c.annotations;
    EXPECT_EQ(m.Error, c.error) << c.annotations;
  }
  EXPECT_EQ(measure(root(R"("gl.key":"abc")")).ApiKey, "abc");
}

TEST(ParseTraceV2AsMeasurement, DownstreamTotalsReplaceDetails) {
  struct Case {
    std::string annotations;
    DownstreamMap downstream;
  };
  const Case cases[] = {
      {R"("m.sql":"100","m.rdbms":"50","m.sqlite":"20")", {{"sql", 100}}},
      {R"("m.sql":"0","m.rdbms":"50","m.sqlite":"20")", {{"sql", 70}}},
      {R"("m.kafka":"5","m.beanstalk":"7")", {{"queue", 12}}},
      {R"("m.queue":"9","m.kafka":"5","m.beanstalk":"7")", {{"queue", 9}}},
      {R"("m.cache":"4","m.memcache":"8","m.redis":"2")", {{"cache", 4}, {"redis", 2}}},
      {R"("m.cache":"x","m.memcache":"8")", {{"cache", 8}}},
      {R"("m.fio":"3","m.http":"-1","m.es":"abc","m.runq":"+6")", {{"io", 3}, {"runq", 6}}},
      // Two huge times of one category: held at the limit, not wrapped.
      {R"("m.rdbms":"9223372036854775807","m.sqlite":"9223372036854775000")", {{"sql", INT64_MAX}}},
      {R"("m.kafka":"9223372036854775807","m.beanstalk":"1","m.redis":"9223372036854775807")",
       {{"queue", INT64_MAX}, {"redis", INT64_MAX}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measure(root(c.annotations)).Downstream, c.downstream) << c.annotations;
  }
}

const char* kGooglebot = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

TEST(ExtractTransactionTags, BySupportLevel) {
  struct Case {
    int64_t support;
    std::string tags, userAgent;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, "cached,foo,guest", "", {"cached", "guest"}},
      {2, "cached,foo,guest", "", {"cached", "foo", "guest"}},
      {2, "a,,b", "", {"a", "", "b"}},
      {1, "guest,guest", "", {"guest", "guest"}},
      {1, " cached", "", {}},
      {0, "cached", kGooglebot, {}},
      {1, "cached", kGooglebot, {"cached", "crawler"}},
      {2, "crawler", kGooglebot, {"crawler"}},
      {2, "", kGooglebot, {"crawler"}},
      {3, "cached", kGooglebot, {"crawler"}},
      {2, "cached", kChrome, {"cached"}},
  };
  for (const auto& c : cases) {
    ApplicationConfigSmall config = ApplicationConfigSmall::empty();
    config.TransactionTagsSupport = c.support;
    PhpAnnotations a;
    a.TransactionTags = c.tags;
    a.UserAgent = c.userAgent;
    EXPECT_EQ(extractTransactionTags(config, a), c.want) << c.support << " " << c.tags << " " << c.userAgent;
  }
}

TEST(ParseTraceV2AsMeasurement, TagsFollowTheKeysSnapshot) {
  ApplicationSmallMap m = testing::smallMapWithTags("k1", 2);
  EXPECT_EQ(measure(root(R"("gl.key":"k1","gl.tags":"a,b")"), m).TransactionTags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(measure(root(R"("gl.key":"k2","gl.tags":"a,b")"), m).TransactionTags.empty());
}

TEST(CrawlerDetector, KnowsCommonCrawlers) {
  EXPECT_GT(crawlerPatternCount(), 1000u);
  EXPECT_EQ(crawlerListVersion(), "1.60.0");
  for (const char* ua : {kGooglebot, "Wget/1.21", "python-requests/2.31", "curl/8.0.1",
                         "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)"}) {
    EXPECT_TRUE(isCrawlerUserAgent(ua)) << ua;
  }
  for (const char* ua : {kChrome, "", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Safari/604.1"}) {
    EXPECT_FALSE(isCrawlerUserAgent(ua)) << ua;
  }
}

// Each thread remembers the verdicts of the user agents it saw last. More
// distinct user agents than it keeps, crawlers and browsers that differ only
// in a version, checked again and again in changing order, from several
// threads: every verdict stays that of the full pattern set.
TEST(CrawlerDetector, RememberedVerdictsStayRight) {
  std::vector<std::pair<std::string, bool>> agents;
  for (int i = 0; i < 150; ++i) {
    agents.emplace_back("Mozilla/5.0 (X11; Linux x86_64) Chrome/" + std::to_string(i) + ".0 Safari/537.36", false);
    agents.emplace_back("Mozilla/5.0 (compatible; Googlebot/2." + std::to_string(i) + "; +http://www.google.com/bot.html)",
                        true);
  }
  agents.emplace_back(std::string(2000, 'x') + " Googlebot/2.1", true);  // longer than what is remembered
  agents.emplace_back(std::string(2000, 'x'), false);
  agents.emplace_back("", false);
  auto check = [&agents](unsigned seed) {
    std::vector<size_t> order(agents.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(seed);
    for (int round = 0; round < 4; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) EXPECT_EQ(isCrawlerUserAgent(agents[i].first), agents[i].second) << agents[i].first;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t) threads.emplace_back(check, t);
  check(99);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace gl
