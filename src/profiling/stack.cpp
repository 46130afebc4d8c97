// How stacks are captured and named for the live-profiling endpoints.
//
// Capture walks the calling thread's own stack with the unwinder
// (_Unwind_Backtrace) into a fixed array; inside a signal handler the walk
// starts in the handler, so it is cut at the interrupted instruction that
// the ucontext names (or, where that is unknown, after the handler's usual
// frames). Nothing here allocates or locks on the capture path once
// primeStackCapture() has let the unwinder set itself up. Naming happens
// later, outside any handler: the Symbolizer looks each address up with
// dladdr() once, caches the module, function and base, and prints folded
// names ("root;...;leaf", with ';' in names replaced) or "func+0xoff
// (module)" lines.
#include "profiling/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/stack_trace.h"
#include "util/printf.h"

namespace gl::profiling {
namespace {

// Frames the unwinder walks before reaching the interrupted code: this
// file's walk and capture functions, the handler and the kernel's signal
// trampoline. Only used where the interrupted instruction cannot be read
// from the context.
constexpr int kHandlerFrames = 4;

struct Walk {
  uintptr_t* Frames;
  int Max;
  int Count;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  int beforeInstruction = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->Count >= walk->Max) return _URC_END_OF_STACK;
  walk->Frames[walk->Count++] = ip;
  return _URC_NO_REASON;
}

__attribute__((noinline)) int walkStack(uintptr_t* frames, int max) {
  Walk walk{frames, max, 0};
  _Unwind_Backtrace(collectFrame, &walk);
  return walk.Count;
}

std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

std::string baseName(const char* path) {
  if (path == nullptr || *path == '\0') return "??";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void primeStackCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    uintptr_t frames[4];
    walkStack(frames, 4);
  });
}

int captureInterruptedStack(void* ucontext, uintptr_t* frames, int max) {
  if (max <= 0) return 0;
  // The walk starts inside this handler; it is done into a buffer with
  // room for the handler's frames, then cut at the interrupted instruction.
  constexpr int kRoom = kMaxFrames + 16;
  uintptr_t walked[kRoom];
  const int n = walkStack(walked, kRoom);
  const uintptr_t pc = interruptedPc(ucontext);
  int first = -1;
  if (pc != 0) {
    for (int i = 0; i < n; ++i) {
      if (walked[i] == pc) {
        first = i;
        break;
      }
    }
    if (first < 0) {
      // The walk did not reach the interrupted code: it has no unwind
      // tables, or the handler runs later on another stack (ThreadSanitizer
      // defers signals). The interrupted instruction is all that is known.
      frames[0] = pc;
      return 1;
    }
  } else {
    first = n < kHandlerFrames ? n : kHandlerFrames;
  }
  int count = 0;
  for (int i = first; i < n && count < max; ++i) frames[count++] = walked[i];
  return count;
}

__attribute__((noinline)) int captureCurrentStack(uintptr_t* frames, int max) {
  // The walk begins with walkStack() and this function.
  constexpr int kOwnFrames = 2;
  uintptr_t walked[kMaxFrames + kOwnFrames];
  const int n = walkStack(walked, std::min(max, kMaxFrames) + kOwnFrames);
  int count = 0;
  for (int i = kOwnFrames; i < n; ++i) frames[count++] = walked[i];
  return count;
}

const Symbolizer::Frame& Symbolizer::resolve(uintptr_t pc, bool leaf) {
  // A return address follows its call instruction; looking up the byte
  // before it names the calling function even when the call is its last
  // instruction.
  const uintptr_t lookup = leaf || pc == 0 ? pc : pc - 1;
  auto it = cache_.find(lookup);
  if (it != cache_.end()) return it->second;
  Frame frame;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
    frame.Module = baseName(info.dli_fname);
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      frame.Function = demangle(info.dli_sname);
      frame.Base = reinterpret_cast<uintptr_t>(info.dli_saddr);
      frame.Known = true;
    } else {
      frame.Base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
  } else {
    frame.Module = "??";
  }
  if (!frame.Known) frame.Function = "??";
  return cache_.emplace(lookup, std::move(frame)).first->second;
}

std::string Symbolizer::foldedName(uintptr_t pc, bool leaf) {
  const Frame& f = resolve(pc, leaf);
  std::string name = f.Known ? f.Function : sprintf("?\?(%s+0x%x)", f.Module, static_cast<uint64_t>(pc - f.Base));
  // ';' separates the frames of a folded stack.
  for (char& ch : name) {
    if (ch == ';') ch = ':';
  }
  return name;
}

std::string Symbolizer::describe(uintptr_t pc, bool leaf) {
  const Frame& f = resolve(pc, leaf);
  const auto offset = static_cast<uint64_t>(pc - f.Base);
  return f.Known ? sprintf("%s+0x%x (%s)", f.Function, offset, f.Module) : sprintf("?? (%s+0x%x)", f.Module, offset);
}

}  // namespace gl::profiling
