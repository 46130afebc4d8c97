// The real clock behind TimeSource: the system and steady clocks and a
// random first tick.
#include "base/clock.h"

#include <mutex>
#include <random>

namespace gl {
namespace {

class SystemClock final : public TimeSource {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  int64_t randomSeconds(int64_t lo, int64_t hi) override {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(lo, hi)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_{std::random_device{}()};
};

}  // namespace

TimeSource& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace gl
