// The processor profile: the stacks of the threads that use the processor,
// sampled while a profile runs.
//
// ITIMER_PROF counts the processor time of the whole process and raises
// SIGPROF every 10 ms of it (100 Hz); the kernel delivers the signal to a
// thread that is running, and the handler writes that thread's stack into
// a slot of a preallocated buffer, claimed with one atomic increment. When
// the buffer is full the sample is only counted as dropped. Threads that
// block SIGPROF are never sampled.
//
// finish() disarms the timer, waits for handlers still running, puts the
// previous SIGPROF disposition back and folds the samples: one line per
// distinct stack, "root;...;leaf count", the most frequent first, as flame
// graph tools read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/expected.h"

namespace gl::profiling {

class CpuProfile {
 public:
  static constexpr int kHz = 100;

  enum class StartError { kBusy, kFailed };

  // Starts sampling with room for `capacity` samples. Only one profile runs
  // at a time in the process: while one runs, kBusy. kFailed when the
  // handler or the timer cannot be installed.
  static Expected<std::unique_ptr<CpuProfile>, StartError> create(size_t capacity);

  // Stops sampling (if finish() was not called) and frees the slot.
  ~CpuProfile();

  // Stops sampling and gives the folded stacks, after a "#" header line
  // with the numbers of samples and dropped samples.
  std::string finish();

  uint64_t samples() const { return samples_; }
  uint64_t dropped() const { return dropped_; }

  struct Buffer;

 private:
  explicit CpuProfile(std::unique_ptr<Buffer> buffer);
  void stop();

  std::unique_ptr<Buffer> buffer_;
  bool stopped_ = false;
  uint64_t samples_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace gl::profiling
