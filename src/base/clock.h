// Wall time, monotonic time and the random first tick come through this
// small interface, so the monitor and other timers are tested without
// sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace gl {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // A whole number of seconds in [lo, hi], uniformly drawn.
  virtual int64_t randomSeconds(int64_t lo, int64_t hi) = 0;
};

// The real clock.
TimeSource& systemClock();

// The current wall-clock time in UTC.
inline std::chrono::system_clock::time_point uTCNow() { return std::chrono::system_clock::now(); }

inline int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace gl
