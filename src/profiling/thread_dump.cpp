// How the thread dump is taken (Linux): the threads are listed from
// /proc/self/task, and each one is asked for its stack in turn through a
// real-time signal sent with tgkill. There is one request slot: the
// requester arms it for one thread id, that thread's handler claims it,
// captures the interrupted stack into it and marks it done; a requester
// that waits in vain takes the slot back, so a late handler writes nothing.
// The requesting thread walks its own stack directly. Each thread's name
// and state come from its /proc status, and a thread that blocks the
// signal is reported without a stack. Other systems get a one-line answer.
#include "profiling/thread_dump.h"

#include <signal.h>

#include "util/printf.h"

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "profiling/stack.h"
#endif

namespace gl::profiling {

int threadDumpSignal() { return SIGRTMIN + 3; }

#if defined(__linux__)
namespace {

// The one request slot. The requester arms it for one thread; that
// thread's handler claims it (Armed -> Writing), fills it and marks it
// Done. A requester that gives up takes it back (Armed -> Idle), so a late
// handler finds nothing to write into.
enum SlotState : int { kIdle, kArmed, kWriting, kDone };

struct Slot {
  std::atomic<pid_t> Tid{0};
  std::atomic<int> State{kIdle};
  int Depth = 0;
  uintptr_t Frames[kMaxFrames];
};

Slot slot;
std::mutex dumpMutex;  // one dump at a time: there is one slot

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void onDumpSignal(int, siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  if (slot.Tid.load() == currentTid()) {
    int expected = kArmed;
    if (slot.State.compare_exchange_strong(expected, kWriting)) {
      slot.Depth = captureInterruptedStack(ucontext, slot.Frames, kMaxFrames);
      slot.State.store(kDone);
    }
  }
  errno = savedErrno;
}

bool installHandler() {
  static const bool installed = [] {
    primeStackCapture();
    struct sigaction action {};
    action.sa_sigaction = onDumpSignal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGPROF);
    return sigaction(threadDumpSignal(), &action, nullptr) == 0;
  }();
  return installed;
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (tid > 0 && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

struct ThreadInfo {
  std::string Name = "?";
  std::string State = "?";
  bool BlocksSignal = false;
  bool Exists = false;
};

ThreadInfo readThreadInfo(pid_t tid) {
  ThreadInfo info;
  const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
  if (std::ifstream comm(dir + "comm"); comm && std::getline(comm, info.Name)) info.Exists = true;
  std::ifstream status(dir + "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) {
      const size_t start = line.find_first_not_of(" \t", 6);
      if (start != std::string::npos) info.State = line.substr(start);
    } else if (line.starts_with("SigBlk:")) {
      const uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      info.BlocksSignal = (mask >> (threadDumpSignal() - 1)) & 1;
    }
  }
  return info;
}

// Asks `tid` for its stack; empty with `reason` set when it gives none.
// The requesting thread walks its own stack: a signal to itself would, under
// ThreadSanitizer, only be handled later on another stack.
// `exactLeaf` tells whether the first address is an interrupted instruction
// (a signal's answer) rather than a return address.
std::vector<uintptr_t> requestStack(pid_t tid, std::chrono::milliseconds wait, std::string& reason, bool& exactLeaf) {
  exactLeaf = tid != currentTid();
  if (!exactLeaf) {
    uintptr_t own[kMaxFrames];
    return std::vector<uintptr_t>(own, own + captureCurrentStack(own, kMaxFrames));
  }
  slot.Depth = 0;
  slot.Tid.store(tid);
  slot.State.store(kArmed);
  if (syscall(SYS_tgkill, getpid(), tid, threadDumpSignal()) != 0) {
    slot.State.store(kIdle);
    slot.Tid.store(0);
    reason = "thread exited";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (slot.State.load() != kDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int armed = kArmed;
  if (slot.State.compare_exchange_strong(armed, kIdle)) {
    slot.Tid.store(0);
    reason = "timed out";
    return {};
  }
  // The handler claimed the slot: it finishes within a stack walk.
  while (slot.State.load() != kDone) sched_yield();
  std::vector<uintptr_t> frames(slot.Frames, slot.Frames + slot.Depth);
  if (frames.empty()) reason = "stack not readable";
  slot.Tid.store(0);
  slot.State.store(kIdle);
  return frames;
}

}  // namespace

std::string dumpThreads(std::chrono::milliseconds perThreadWait) {
  std::lock_guard lock(dumpMutex);
  if (!installHandler()) return "thread dumps unavailable: the signal handler cannot be installed\n";
  const std::vector<pid_t> tids = listThreads();
  Symbolizer symbols;
  std::string out = sprintf("%d threads\n", static_cast<int64_t>(tids.size()));
  for (pid_t tid : tids) {
    const ThreadInfo info = readThreadInfo(tid);
    if (!info.Exists) continue;  // ended since the listing
    out += sprintf("\nthread %d %q state %s\n", static_cast<int64_t>(tid), info.Name, info.State);
    std::string reason = "signal blocked";
    bool exactLeaf = false;
    const std::vector<uintptr_t> frames =
        info.BlocksSignal ? std::vector<uintptr_t>{} : requestStack(tid, perThreadWait, reason, exactLeaf);
    if (frames.empty()) {
      out += sprintf("  (no stack: %s)\n", reason);
      continue;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      out += sprintf("  #%d 0x%x %s\n", static_cast<int64_t>(i), static_cast<uint64_t>(frames[i]),
                     symbols.describe(frames[i], exactLeaf && i == 0));
    }
  }
  return out;
}

#else

std::string dumpThreads(std::chrono::milliseconds) { return "thread dumps need /proc/self/task (Linux)\n"; }

#endif

}  // namespace gl::profiling
