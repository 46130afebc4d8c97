// How a processor profile is taken: create() claims the process-wide slot,
// allocates the sample buffer, installs the SIGPROF handler and arms
// ITIMER_PROF. Each signal makes the handler claim the next slot with one
// atomic increment and write the interrupted stack into it (Depth is stored
// last, with release order, so a reader sees whole samples only). stop()
// disarms the timer, clears the active buffer, waits until no handler is
// inside it and restores the previous disposition; finish() then symbolizes
// every sample, counts identical folded stacks and writes them most
// frequent first under a "# cpu profile" header.
#include "profiling/cpu_profile.h"

#include <sched.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "profiling/stack.h"
#include "profiling/thread_dump.h"
#include "util/printf.h"

namespace gl::profiling {

struct CpuProfile::Buffer {
  struct Sample {
    std::atomic<uint32_t> Depth{0};  // stored after the frames
    uintptr_t Frames[kMaxFrames];
  };

  explicit Buffer(size_t n) : Capacity(n), Samples(new Sample[n]) {}

  const size_t Capacity;
  std::unique_ptr<Sample[]> Samples;
  std::atomic<uint64_t> Claimed{0};  // slots handed out, dropped ones included
};

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<CpuProfile::Buffer*>::is_always_lock_free,
              "the SIGPROF handler needs lock-free atomics");

// Set while a profile runs; the handler writes only into this buffer.
std::atomic<CpuProfile::Buffer*> activeBuffer{nullptr};
// Handlers between their entry and their exit, so finish() knows when no
// handler touches the buffer any more.
std::atomic<int> handlersRunning{0};
// Only one profile at a time: ITIMER_PROF and SIGPROF are process-wide.
std::atomic<bool> profileRunning{false};
struct sigaction previousAction;

void onSigprof(int, siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  handlersRunning.fetch_add(1);
  if (CpuProfile::Buffer* buffer = activeBuffer.load()) {
    const uint64_t slot = buffer->Claimed.fetch_add(1, std::memory_order_relaxed);
    if (slot < buffer->Capacity) {
      auto& sample = buffer->Samples[slot];
      const int depth = captureInterruptedStack(ucontext, sample.Frames, kMaxFrames);
      sample.Depth.store(static_cast<uint32_t>(depth), std::memory_order_release);
    }
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

bool armTimer(int hz) {
  itimerval timer{};
  timer.it_interval.tv_usec = 1000000 / hz;
  timer.it_value = timer.it_interval;
  return setitimer(ITIMER_PROF, &timer, nullptr) == 0;
}

void disarmTimer() {
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
}

void restorePreviousAction() {
  struct sigaction action = previousAction;
  // A SIGPROF raised just before the timer was disarmed may still be pending
  // on a thread that blocks it; the default action would end the process.
  if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL) action.sa_handler = SIG_IGN;
  sigaction(SIGPROF, &action, nullptr);
}

}  // namespace

Expected<std::unique_ptr<CpuProfile>, CpuProfile::StartError> CpuProfile::create(size_t capacity) {
  bool expected = false;
  if (!profileRunning.compare_exchange_strong(expected, true)) {
    return Unexpected(StartError::kBusy);
  }
  primeStackCapture();
  auto buffer = std::make_unique<Buffer>(std::max<size_t>(capacity, 1));
  activeBuffer.store(buffer.get());

  struct sigaction action {};
  action.sa_sigaction = onSigprof;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, threadDumpSignal());
  if (sigaction(SIGPROF, &action, &previousAction) != 0) {
    activeBuffer.store(nullptr);
    profileRunning.store(false);
    return Unexpected(StartError::kFailed);
  }
  if (!armTimer(kHz)) {
    activeBuffer.store(nullptr);
    restorePreviousAction();
    profileRunning.store(false);
    return Unexpected(StartError::kFailed);
  }
  return std::unique_ptr<CpuProfile>(new CpuProfile(std::move(buffer)));
}

CpuProfile::CpuProfile(std::unique_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}

CpuProfile::~CpuProfile() {
  stop();
  profileRunning.store(false);
}

void CpuProfile::stop() {
  if (stopped_) return;
  stopped_ = true;
  disarmTimer();
  activeBuffer.store(nullptr);
  // A handler that entered before the store above may still be writing.
  while (handlersRunning.load() != 0) sched_yield();
  restorePreviousAction();
  const uint64_t claimed = buffer_->Claimed.load();
  samples_ = std::min<uint64_t>(claimed, buffer_->Capacity);
  dropped_ = claimed - samples_;
}

std::string CpuProfile::finish() {
  stop();
  Symbolizer symbols;
  std::unordered_map<std::string, uint64_t> counts;
  std::string stack;
  for (uint64_t i = 0; i < samples_; ++i) {
    const auto& sample = buffer_->Samples[i];
    const int depth = static_cast<int>(sample.Depth.load(std::memory_order_acquire));
    if (depth == 0) continue;
    stack.clear();
    for (int f = depth - 1; f >= 0; --f) {
      stack += symbols.foldedName(sample.Frames[f], f == 0);
      if (f > 0) stack += ';';
    }
    ++counts[stack];
  }
  std::vector<std::pair<std::string, uint64_t>> lines(counts.begin(), counts.end());
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out = sprintf("# cpu profile: %d samples, %d dropped, %d Hz\n", samples_, dropped_, kHz);
  for (const auto& [folded, count] : lines) {
    out += folded;
    out += ' ';
    out += std::to_string(count);
    out += '\n';
  }
  return out;
}

}  // namespace gl::profiling
