#pragma once

// Integer arithmetic on times and sizes that come from the wire: sums are
// held at the int64 limits instead of overflowing, so two huge values never
// wrap into a small or negative result.

#include <cstdint>
#include <limits>

namespace gl {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Microseconds to milliseconds, rounded half up: (micros + 500) / 1000 with
// the sum held at the limit.
inline int64_t roundedMillis(int64_t micros) { return saturatingAdd(micros, 500) / 1000; }

}  // namespace gl
