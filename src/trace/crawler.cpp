// The crawler detector: the generated pattern list (crawler_patterns.inc)
// compiled into one unanchored, case-sensitive RE2::Set on first use.
// RE2::Set::Match is const and thread-safe; the set is built once under the
// guarantee of a function-local static. Each thread remembers the verdicts
// of the user agents it saw last.
#include "trace/crawler.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"

namespace gl {

namespace {

#include "crawler_patterns.inc"

// Room for the DFA of all patterns together; when it is exhausted RE2 gives
// up on the match, which is then reported as "no crawler".
constexpr int64_t kMaxMemory = 32 << 20;

struct CrawlerSet {
  std::unique_ptr<RE2::Set> Set;
  size_t Patterns = 0;
};

CrawlerSet build() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxMemory);
  CrawlerSet c;
  c.Set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (std::string_view pattern : kCrawlerPatterns) {
    std::string error;
    if (c.Set->Add(pattern, &error) < 0) {
      logLine("Crawler pattern skipped: %q: %s", pattern, error);
      continue;
    }
    ++c.Patterns;
  }
  if (!c.Set->Compile()) {
    logLine("Crawler patterns could not be compiled; crawler detection is off");
    c.Set.reset();
    c.Patterns = 0;
  }
  return c;
}

const CrawlerSet& crawlers() {
  static const CrawlerSet c = build();
  return c;
}

bool matchCrawlers(std::string_view userAgent) {
  const CrawlerSet& c = crawlers();
  if (!c.Set) return false;
  return c.Set->Match(userAgent, nullptr);
}

// The verdicts of the user agents a thread saw last. The requests of a host
// come from few distinct user agents, and matching one against the whole
// set costs a pass of the DFA over it; a hit costs a hash of three words
// and one comparison. Direct-mapped: a user agent takes the entry its hash
// picks, replacing what was there. Each thread has its own, so nothing is
// shared, and the memory is bounded (entries x longest cached text).
class VerdictCache {
 public:
  static constexpr size_t kEntries = 64;
  static constexpr size_t kMaxCachedLength = 512;

  bool check(std::string_view userAgent) {
    if (userAgent.size() > kMaxCachedLength) return matchCrawlers(userAgent);
    Entry& e = entries_[hash(userAgent) % kEntries];
    if (e.Used && e.UserAgent == userAgent) return e.Crawler;
    e.Crawler = matchCrawlers(userAgent);
    e.UserAgent.assign(userAgent);
    e.Used = true;
    return e.Crawler;
  }

 private:
  struct Entry {
    std::string UserAgent;
    bool Crawler = false;
    bool Used = false;
  };

  // Length and the first, middle and last eight bytes, mixed: user agents
  // share long prefixes but differ in length and in their versions.
  static uint64_t hash(std::string_view s) {
    uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    if (s.size() >= 8) {
      uint64_t w[3];
      std::memcpy(&w[0], s.data(), 8);
      std::memcpy(&w[1], s.data() + s.size() / 2 - 4, 8);
      std::memcpy(&w[2], s.data() + s.size() - 8, 8);
      for (uint64_t x : w) {
        h = (h ^ x) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
      }
    } else {
      for (char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 0x94D049BB133111EBull;
    }
    return h ^ (h >> 29);
  }

  Entry entries_[kEntries];
};

}  // namespace

bool isCrawlerUserAgent(std::string_view userAgent) {
  thread_local VerdictCache cache;
  return cache.check(userAgent);
}

std::string_view crawlerListVersion() { return kCrawlerListVersion; }

size_t crawlerPatternCount() { return crawlers().Patterns; }

}  // namespace gl
