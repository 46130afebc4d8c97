// Stack traces for fault reports: the frames of the calling thread, each
// with its function and, where the build's debug information names them,
// its source file and line.
//
// captureStack() allocates nothing from the heap and takes no lock, so the
// fatal-signal handler may call it: the debug information is read with
// libbacktrace, which maps the executable and keeps its tables in memory it
// maps itself. The texts a frame points to stay valid for the life of the
// process. Without libbacktrace the frames carry addresses only.
#pragma once

#include <cstdint>
#include <string>

namespace gl {

struct StackFrame {
  uintptr_t Pc = 0;
  const char* Function = nullptr;  // mangled name, or null
  const char* File = nullptr;      // source file, or null
  int Line = 0;
};

struct StackTrace {
  static constexpr int kMaxFrames = 64;
  StackFrame Frames[kMaxFrames];
  int Count = 0;
};

// Sets up the reader once (not the debug information itself, which is read
// at the first capture). Call before any thread may fault.
void initStackTraces();

// The calling thread's stack, innermost frame first, starting with the
// caller of captureStack(). Inlined functions get frames of their own.
// Async-signal-safe after initStackTraces().
void captureStack(StackTrace& out);

// The interrupted instruction in the machine context a signal handler gets;
// 0 where this platform's layout is not known here.
uintptr_t interruptedPc(void* ucontext);

// The frame as one line of a report: "fn at file:line", "fn", or the
// address in hex. Demangles, so not for signal handlers.
std::string describeFrame(const StackFrame& frame);

}  // namespace gl
