// NameMap<V>: the hash map of the aggregates, keyed by service, transaction,
// downstream and error-type names, looked up by std::string_view so that
// recording never builds a temporary string.
//
// The hash reads eight bytes at a time and is inlined; names are short texts
// from the PHP extension, and a lookup per measurement should cost a few
// nanoseconds, not a library call. The hash is deliberately not noexcept:
// libstdc++ then keeps each entry's hash code in its node, so a lookup
// compares the (heap-held) names only of entries whose hash matches.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gl {

struct NameHash {
  using is_transparent = void;

  size_t operator()(std::string_view s) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = n * kMul;
    while (n >= 8) {
      h = mix(h ^ load(p, 8));
      p += 8;
      n -= 8;
    }
    if (n > 0) h = mix(h ^ load(p, n));
    return static_cast<size_t>(h ^ (h >> 32));
  }

 private:
  static uint64_t load(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }
  static uint64_t mix(uint64_t v) {
    v *= 0xBF58476D1CE4E5B9ull;
    return v ^ (v >> 31);
  }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

}  // namespace gl
