// Fault recovery. Every long-lived or network thread runs its work under a
// RecoverPanic scope that names its routine ("monitor", "socketListener",
// "submitAggregations", ...). A fault never lets a thread die quietly while
// the daemon runs on:
//
//   exception escaping the routine -> std::terminate, at the throw site
//     with the stack still intact -> the fault handler, on that thread:
//     under panicMutex, once per routine name: close the listener and flush
//     the open interval (not when the submission itself faulted), log
//     "Daemon panic in <routine> (<file>:<line>): <fault>: <stack>", send the
//     crash report; then the process ends by abort() (failure status).
//     A second fault of a routine that already reported ends at once.
//
//   SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT on any thread -> a handler that
//     makes only async-signal-safe calls: writes the same kind of line with
//     the stack, wakes the reporter thread (which sends the crash report),
//     waits for it a few seconds at most, then raises the signal again with
//     its default action.
//
// The daemon plugs in what "close the listener", "flush" and "send the
// crash report" mean through FaultHooks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace gl {

// Names the routine of the current thread while it lives; the previous name
// comes back when it ends. Nothing happens when the routine ends normally.
// Once the handlers are installed it also gives the thread a stack of its
// own for the signal handler (a thread that overflowed its stack reports
// too).
class RecoverPanic {
 public:
  explicit RecoverPanic(std::string_view routine);
  ~RecoverPanic();
  RecoverPanic(const RecoverPanic&) = delete;
  RecoverPanic& operator=(const RecoverPanic&) = delete;

 private:
  std::string previous_;
};

// Runs `task` under RecoverPanic(routine).
void runGuarded(std::string_view routine, const std::function<void()>& task);

// The routine named for the current thread ("unknown" outside any).
std::string currentRoutine();

// What the handler knows about one fault.
struct Fault {
  std::string Routine;
  std::string Value;  // "std::out_of_range: ...", "signal SIGSEGV: segmentation violation ..."
  std::string File;   // source file of the faulting frame ("??" when unknown)
  int Line = 0;
  std::string Stack;  // "stack trace:" and one indented line per frame

  // "Daemon panic in %s (%s:%d): %s: %s" with routine, file, line, value and
  // stack.
  std::string message() const;
};

struct FaultHooks {
  // Closes the listener and, with `flush`, submits the open interval;
  // returns within a bounded time.
  std::function<void(bool flush)> Shutdown;
  // Sends the crash report for `fault` with the logged line `msg`; gives up
  // after a few seconds.
  std::function<void(const Fault& fault, const std::string& msg)> Report;
};

// Installs the terminate handler, the fatal-signal handlers and the
// reporter thread. Call once, early in main, after the signals that only
// the main thread takes are blocked.
void installFaultHandlers();

// What the handler does besides logging; replaces earlier hooks.
void setFaultHooks(FaultHooks hooks);

// The handler's steps for one fault, without ending the process: under
// panicMutex, false (nothing done) when the routine already reported; else
// shutdown (flush unless the routine is "submitAggregations"), the log line
// and the crash report.
bool reportFault(const Fault& fault);

// Test builds inject faults at a few points to exercise the handler. In
// the shipped daemon nothing is ever injected and faultPoint() only tests
// a flag.
enum class FaultSite { kMonitor, kSubmission };
// On the nth pass through `site`: an exception, or with `segv` an invalid
// memory access. Call before the threads start.
void injectFault(FaultSite site, int nth, bool segv);
void faultPoint(FaultSite site);

}  // namespace gl
