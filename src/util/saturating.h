// Integer arithmetic that stops at the ends of int64 instead of overflowing:
// sums of outside values (times, counts, memory) in the aggregates and the
// rounding of microseconds into milliseconds. A saturated value is absurd,
// and the histograms reject it like any value beyond their range, but it
// stays well-defined and keeps its sign.
#pragma once

#include <cstdint>
#include <limits>

namespace gl {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// Microseconds rounded half up to milliseconds, (micros + 500) / 1000, with
// the sum saturated at the top of the range.
inline int64_t microsToMillis(int64_t micros) { return saturatingAdd(micros, 500) / 1000; }

}  // namespace gl
