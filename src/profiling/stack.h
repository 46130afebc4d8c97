// Stacks of interrupted threads, for the live-profiling endpoints.
//
// A profiling signal handler calls captureInterruptedStack() with the
// ucontext the kernel gave it; the result is the return addresses of the
// interrupted code, leaf first, without the handler's own frames. That call
// allocates nothing and takes no lock, so it is safe inside a signal handler
// once primeStackCapture() has run on an ordinary thread (the unwinder sets
// itself up, and may allocate, on its first use).
//
// Symbolizer turns those addresses into names afterwards, outside any
// handler: the demangled name of the function dladdr() finds, or "??" with
// the module and the offset inside it when the address has no exported name.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace gl::profiling {

// Deepest stack kept; deeper stacks are cut at the root end.
inline constexpr int kMaxFrames = 64;

void primeStackCapture();

// Writes at most `max` addresses to `frames` and gives their number. The
// first one is the exact interrupted instruction; the others are return
// addresses. Async-signal-safe after primeStackCapture().
int captureInterruptedStack(void* ucontext, uintptr_t* frames, int max);

// The calling thread's own stack, starting at the caller's return address.
int captureCurrentStack(uintptr_t* frames, int max);

class Symbolizer {
 public:
  struct Frame {
    std::string Function;  // demangled name, or "??"
    std::string Module;    // file name of the executable or library
    uintptr_t Base = 0;    // the function's start, or the module's base when unknown
    bool Known = false;
  };

  // `leaf` tells that `pc` is the interrupted instruction itself, not a
  // return address (which points after its call and may already be in
  // the next function).
  const Frame& resolve(uintptr_t pc, bool leaf);

  // The frame as one folded-stack element: the function's name, or
  // "??(module+0xoffset)". Never contains ';'.
  std::string foldedName(uintptr_t pc, bool leaf);

  // The frame as a line of a thread dump: "name+0xoffset (module)", or
  // "?? (module+0xoffset)".
  std::string describe(uintptr_t pc, bool leaf);

 private:
  std::unordered_map<uintptr_t, Frame> cache_;
};

}  // namespace gl::profiling
