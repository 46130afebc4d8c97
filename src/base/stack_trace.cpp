// How the fault report's stack is captured: with libbacktrace where the
// build has it (function, file and line from the debug information), else
// with the unwinder alone (addresses only).
#include "base/stack_trace.h"

#include <cxxabi.h>
#include <ucontext.h>
#include <unwind.h>

#include <cstdlib>

#include "util/printf.h"

#if defined(GL_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace gl {
namespace {

#if defined(GL_HAVE_LIBBACKTRACE)

backtrace_state* state = nullptr;

void ignoreError(void*, const char*, int) {}

void symbolName(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  static_cast<StackFrame*>(data)->Function = symbol;
}

// Source paths as the build wrote them relative to its directory
// ("../../src/daemon/monitor.cpp") lose their leading "../" and "./".
const char* withoutRelativeStart(const char* file) {
  if (file == nullptr) return nullptr;
  while (true) {
    if (file[0] == '.' && file[1] == '.' && file[2] == '/') file += 3;
    else if (file[0] == '.' && file[1] == '/') file += 2;
    else return file;
  }
}

int addFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto& out = *static_cast<StackTrace*>(data);
  if (out.Count >= StackTrace::kMaxFrames) return 1;
  if (pc == UINTPTR_MAX) return 0;  // the unwinder's end-of-stack marker
  StackFrame& f = out.Frames[out.Count++];
  f = StackFrame{pc, function, withoutRelativeStart(file), line};
  // Code without debug information (the C and C++ runtimes): the symbol
  // table still names the function.
  if (f.Function == nullptr) backtrace_syminfo(state, pc, symbolName, ignoreError, &f);
  return 0;
}

#else

_Unwind_Reason_Code addFrame(_Unwind_Context* context, void* data) {
  auto& out = *static_cast<StackTrace*>(data);
  if (out.Count >= StackTrace::kMaxFrames) return _URC_END_OF_STACK;
  int beforeInstruction = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  out.Frames[out.Count++] = StackFrame{pc, nullptr, nullptr, 0};
  return _URC_NO_REASON;
}

#endif

}  // namespace

void initStackTraces() {
#if defined(GL_HAVE_LIBBACKTRACE)
  if (state == nullptr) state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
#endif
}

__attribute__((noinline)) void captureStack(StackTrace& out) {
  out.Count = 0;
#if defined(GL_HAVE_LIBBACKTRACE)
  // Skip 1: this function itself. The empty asm after the call keeps the
  // call from becoming a jump (a tail call), which would take this frame
  // off the stack and make the skip drop the caller instead.
  if (state != nullptr) backtrace_full(state, 1, addFrame, ignoreError, &out);
  asm volatile("" ::: "memory");
#else
  _Unwind_Backtrace(addFrame, &out);
  // The walk starts in this function.
  for (int i = 1; i < out.Count; ++i) out.Frames[i - 1] = out.Frames[i];
  if (out.Count > 0) --out.Count;
#endif
}

uintptr_t interruptedPc(void* ucontext) {
  if (ucontext == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__linux__) && defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__FreeBSD__) && defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.mc_rip);
#elif defined(__FreeBSD__) && defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.mc_gpregs.gp_elr);
#else
  (void)uc;
  return 0;
#endif
}

std::string describeFrame(const StackFrame& frame) {
  std::string name;
  if (frame.Function != nullptr) {
    int status = 0;
    char* plain = abi::__cxa_demangle(frame.Function, nullptr, nullptr, &status);
    name = status == 0 && plain != nullptr ? plain : frame.Function;
    std::free(plain);
  } else {
    name = sprintf("0x%x", static_cast<uint64_t>(frame.Pc));
  }
  if (frame.File != nullptr) name += sprintf(" at %s:%d", frame.File, frame.Line);
  return name;
}

}  // namespace gl
