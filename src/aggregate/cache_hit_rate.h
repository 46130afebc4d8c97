// Page cache hit counting from transaction tags. Services and transactions
// both count hits and misses; any type with incrementHits() and
// incrementMisses() qualifies.
#pragma once

#include <string>
#include <vector>

namespace gl {

template <class T>
concept CacheHitrateTrackable = requires(T& t) {
  t.incrementHits();
  t.incrementMisses();
};

// "cached" counts a hit, "uncached" a miss, every occurrence once; other
// tags are ignored.
template <CacheHitrateTrackable T>
void recordCacheHitRate(T& target, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (tag == "cached") {
      target.incrementHits();
    } else if (tag == "uncached") {
      target.incrementMisses();
    }
  }
}

}  // namespace gl
