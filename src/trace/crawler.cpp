// The crawler detector: the generated pattern list (crawler_patterns.inc)
// compiled into one unanchored, case-sensitive RE2::Set on first use.
// RE2::Set::Match is const and thread-safe; the set is built once under the
// guarantee of a function-local static.
#include "trace/crawler.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace gl {

namespace {

#include "crawler_patterns.inc"

// Room for the DFA of all patterns together; when it is exhausted RE2 gives
// up on the match, which is then reported as "no crawler".
constexpr int64_t kMaxMemory = 32 << 20;

struct CrawlerSet {
  std::unique_ptr<RE2::Set> set;
  size_t patterns = 0;
};

CrawlerSet build() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxMemory);
  CrawlerSet c;
  c.set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (std::string_view pattern : kCrawlerPatterns) {
    std::string error;
    if (c.set->Add(pattern, &error) < 0) {
      logLine("Crawler pattern skipped: %q: %s", pattern, error);
      continue;
    }
    ++c.patterns;
  }
  if (!c.set->Compile()) {
    logLine("Crawler patterns could not be compiled; crawler detection is off");
    c.set.reset();
    c.patterns = 0;
  }
  return c;
}

const CrawlerSet& crawlers() {
  static const CrawlerSet c = build();
  return c;
}

}  // namespace

bool isCrawlerUserAgent(std::string_view userAgent) {
  const CrawlerSet& c = crawlers();
  if (!c.set) return false;
  return c.set->Match(userAgent, nullptr);
}

std::string_view crawlerListVersion() { return kCrawlerListVersion; }

size_t crawlerPatternCount() { return crawlers().patterns; }

}  // namespace gl
