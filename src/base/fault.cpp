// The fault handler: the terminate handler for exceptions that escape a
// routine, the fatal-signal handler and its reporter thread.
//
// Exceptions are not caught by RecoverPanic. An exception that no frame
// catches makes the C++ runtime call std::terminate from the throw itself,
// before any frame is unwound (the runtime searches for a handler first), so
// the terminate handler sees the stack of the faulting code and can name its
// file and line. The handler then runs the steps of reportFault() on the
// faulting thread and ends the process.
//
// A fatal signal may arrive while the faulting thread holds any lock, the
// allocator's included, so its handler only formats into static buffers and
// calls write(2), poll(2) and raise(3); the crash report, which needs the
// heap and the network, is sent by the reporter thread, which the handler
// wakes through a pipe and waits for through another, five seconds at most.
#include "base/fault.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "base/log.h"
#include "base/stack_trace.h"

namespace gl {
namespace {

constexpr size_t kRoutineLength = 64;
// Constant-initialised thread-locals: reading them in a signal handler is a
// plain load.
thread_local char tRoutine[kRoutineLength] = {};
thread_local size_t tRoutineLength = 0;
thread_local volatile sig_atomic_t tHandlingFault = 0;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kReportWaitMs = 5000;
constexpr size_t kSignalStackBytes = 128 * 1024;

// A stack of its own for the fatal-signal handler on each thread that runs
// a routine, so that a thread that overflowed its stack still reports.
// Threads that already have one (a sanitizer's) keep it.
class SignalStack {
 public:
  void ensure() {
    if (memory_ != nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    void* m = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    stack_t s{};
    s.ss_sp = m;
    s.ss_size = kSignalStackBytes;
    if (sigaltstack(&s, nullptr) != 0) {
      munmap(m, kSignalStackBytes);
      return;
    }
    memory_ = m;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, kSignalStackBytes);
  }

 private:
  void* memory_ = nullptr;
};
thread_local SignalStack tSignalStack;
std::atomic<bool> handlersInstalled{false};

std::mutex& panicMutex() {
  static std::mutex mu;
  return mu;
}
// Routine names that already reported, under panicMutex.
std::set<std::string>& panics() {
  static std::set<std::string> names;
  return names;
}

std::mutex hooksMu;
FaultHooks& hooks() {
  static FaultHooks h;
  return h;
}
FaultHooks currentHooks() {
  std::lock_guard lock(hooksMu);
  return hooks();
}

std::terminate_handler previousTerminate = nullptr;

void setRoutine(std::string_view routine) {
  size_t n = routine.size() < kRoutineLength ? routine.size() : kRoutineLength;
  routine.copy(tRoutine, n);
  tRoutineLength = n;
}

bool startsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

// The frame the fault report names: the first one from `from` on whose
// source the build describes and that is not a system header (a failed
// std::vector::at names the caller, not stl_vector.h); else the first with
// any source; else none.
const StackFrame* sourceFrame(const StackTrace& trace, int from) {
  const StackFrame* any = nullptr;
  for (int i = from; i < trace.Count; ++i) {
    const StackFrame& f = trace.Frames[i];
    if (f.File == nullptr) continue;
    if (!startsWith(f.File, "/usr/")) return &f;
    if (any == nullptr) any = &f;
  }
  return any;
}

// The first frame of the faulting code in a stack taken inside the
// terminate handler: the one after the runtime's throw (the last throw
// frame among the innermost, as a sanitizer may wrap the runtime's), else
// after std::terminate, else after the handler itself.
int firstThrowingFrame(const StackTrace& trace) {
  int afterThrow = -1, afterTerminate = -1;
  for (int i = 0; i < trace.Count && i < 16; ++i) {
    const char* fn = trace.Frames[i].Function;
    if (fn == nullptr) continue;
    if (std::strstr(fn, "__cxa_throw") || std::strstr(fn, "__cxa_rethrow") || std::strstr(fn, "rethrow_exception"))
      afterThrow = i + 1;
    if (std::strcmp(fn, "_ZSt9terminatev") == 0) afterTerminate = i + 1;
  }
  if (afterThrow >= 0) return afterThrow;
  if (afterTerminate >= 0) return afterTerminate;
  return trace.Count > 1 ? 1 : 0;
}

std::string demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return out;
}

std::string describeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return demangled(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? "exception of type " + demangled(type->name()) : "unknown exception";
  }
}

void restoreDefaultSignals() {
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
}

// The last step of every fault: the platform's own report of the exception,
// then abort().
[[noreturn]] void endProcess() {
  restoreDefaultSignals();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

[[noreturn]] void onTerminate() {
  if (tHandlingFault) endProcess();  // a fault inside the handler
  tHandlingFault = 1;
  StackTrace trace;
  captureStack(trace);
  Fault fault;
  fault.Routine = currentRoutine();
  fault.Value = describeCurrentException();
  const int first = firstThrowingFrame(trace);
  const StackFrame* at = sourceFrame(trace, first);
  fault.File = at ? at->File : "??";
  fault.Line = at ? at->Line : 0;
  fault.Stack = "stack trace:";
  for (int i = first; i < trace.Count; ++i) fault.Stack += "\n\t" + describeFrame(trace.Frames[i]);
  reportFault(fault);
  endProcess();
}

// ---- fatal signals: everything below runs inside the signal handler,
// ---- except the reporter thread.

// Appends to a fixed buffer; text beyond its end is cut off.
class SignalText {
 public:
  SignalText(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n && length_ < capacity_; ++i) data_[length_++] = s[i];
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void putDecimal(long v) {
    char digits[24];
    int n = 0;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u > 0);
    if (v < 0) put("-", 1);
    while (n > 0) put(&digits[--n], 1);
  }
  void putHex(uintptr_t v) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v > 0);
    put("0x", 2);
    while (n > 0) put(&digits[--n], 1);
  }
  size_t length() const { return length_; }

 private:
  char* data_;
  size_t capacity_;
  size_t length_ = 0;
};

// What the handler leaves for the reporter thread.
struct SignalReport {
  char Message[32768];
  size_t MessageLength = 0;
  char Routine[kRoutineLength];
  size_t RoutineLength = 0;
  char File[512];
  size_t FileLength = 0;
  int Line = 0;
};
SignalReport signalReport;
StackTrace signalTrace;
std::atomic<bool> signalReportStarted{false};
int wakeReporter[2] = {-1, -1};
int reportSent[2] = {-1, -1};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "fatal signal";
  }
}

[[noreturn]] void raiseAgain(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // raise() of a blocked or ignored signal: still end
}

void sleepMs(int ms) {
  struct timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The first frame of the interrupted code: the one at the interrupted
// instruction (the unwinder crosses the kernel's signal frame exactly);
// else after this handler and the signal trampoline.
int firstInterruptedFrame(const StackTrace& trace, uintptr_t pc) {
  for (int i = 0; i < trace.Count && pc != 0; ++i) {
    if (trace.Frames[i].Pc == pc) return i;
  }
  return trace.Count > 2 ? 2 : 0;
}

void onFatalSignal(int sig, siginfo_t* info, void* ucontext) {
  const int savedErrno = errno;
  if (tHandlingFault) raiseAgain(sig);  // a fault inside a fault handler
  tHandlingFault = 1;
  if (signalReportStarted.exchange(true)) {
    // Another thread is reporting its fault; the process ends with it.
    sleepMs(2 * kReportWaitMs);
    raiseAgain(sig);
  }

  StackTrace& trace = signalTrace;
  captureStack(trace);
  const uintptr_t pc = interruptedPc(ucontext);
  const int first = firstInterruptedFrame(trace, pc);
  const StackFrame* at = sourceFrame(trace, first);

  SignalReport& r = signalReport;
  for (size_t i = 0; i < tRoutineLength; ++i) r.Routine[i] = tRoutine[i];
  r.RoutineLength = tRoutineLength;
  const char* routine = tRoutineLength > 0 ? nullptr : "unknown";
  SignalText file(r.File, sizeof r.File);
  file.put(at ? at->File : "??");
  r.FileLength = file.length();
  r.Line = at ? at->Line : 0;

  SignalText msg(r.Message, sizeof r.Message);
  msg.put("Daemon panic in ");
  if (routine) msg.put(routine);
  else msg.put(r.Routine, r.RoutineLength);
  msg.put(" (");
  msg.put(r.File, r.FileLength);
  msg.put(":");
  msg.putDecimal(r.Line);
  msg.put("): signal ");
  msg.put(signalName(sig));
  if (sig == SIGSEGV || sig == SIGBUS) {
    msg.put(" addr=");
    msg.putHex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
  }
  msg.put(" pc=");
  msg.putHex(pc);
  msg.put(": stack trace:");
  for (int i = first; i < trace.Count; ++i) {
    const StackFrame& f = trace.Frames[i];
    msg.put("\n\t");
    if (f.Function) msg.put(f.Function);
    else msg.putHex(f.Pc);
    if (f.File) {
      msg.put(" at ");
      msg.put(f.File);
      msg.put(":");
      msg.putDecimal(f.Line);
    }
  }
  r.MessageLength = msg.length();
  daemonLog().writeFromSignalHandler(r.Message, r.MessageLength);

  if (wakeReporter[1] >= 0 && write(wakeReporter[1], "!", 1) == 1) {
    struct pollfd sent{reportSent[0], POLLIN, 0};
    while (poll(&sent, 1, kReportWaitMs) < 0 && errno == EINTR) {
    }
  }
  errno = savedErrno;
  raiseAgain(sig);
}

// Sends the crash report of a fatal signal, on behalf of its handler.
void runReporter() {
  RecoverPanic guard("faultReporter");
  noteLocalTimeOffset();
  while (true) {
    struct pollfd wake{wakeReporter[0], POLLIN, 0};
    int ready = poll(&wake, 1, 60000);
    if (ready <= 0) {
      noteLocalTimeOffset();  // follows summer time for the handler's lines
      continue;
    }
    char byte;
    if (read(wakeReporter[0], &byte, 1) != 1) continue;
    const SignalReport& r = signalReport;
    Fault fault;
    fault.Routine = r.RoutineLength ? std::string(r.Routine, r.RoutineLength) : "unknown";
    fault.File.assign(r.File, r.FileLength);
    fault.Line = r.Line;
    const std::string msg(r.Message, r.MessageLength);
    if (auto report = currentHooks().Report) report(fault, msg);
    (void)!write(reportSent[1], "!", 1);
  }
}

struct Injection {
  std::atomic<int> Nth{0};
  std::atomic<int> Passes{0};
  bool Segv = false;
};
Injection injections[2];
std::atomic<bool> anyInjection{false};

}  // namespace

RecoverPanic::RecoverPanic(std::string_view routine) : previous_(tRoutine, tRoutineLength) {
  setRoutine(routine);
  if (handlersInstalled.load(std::memory_order_relaxed)) tSignalStack.ensure();
}

RecoverPanic::~RecoverPanic() { setRoutine(previous_); }

void runGuarded(std::string_view routine, const std::function<void()>& task) {
  RecoverPanic guard(routine);
  task();
}

std::string currentRoutine() { return tRoutineLength ? std::string(tRoutine, tRoutineLength) : "unknown"; }

std::string Fault::message() const {
  return sprintf("Daemon panic in %s (%s:%d): %s: %s", Routine, File, Line, Value, Stack);
}

void setFaultHooks(FaultHooks h) {
  std::lock_guard lock(hooksMu);
  hooks() = std::move(h);
}

bool reportFault(const Fault& fault) {
  logMsg(3, "Acquiring recover Mutex in: %s...", fault.Routine);
  std::lock_guard lock(panicMutex());
  logMsg(3, "Successfully acquired recover Mutex in: %s", fault.Routine);
  if (!panics().insert(fault.Routine).second) return false;
  FaultHooks h = currentHooks();
  // The submission itself failed: flushing would only fail again.
  if (h.Shutdown) h.Shutdown(fault.Routine != "submitAggregations");
  const std::string msg = fault.message();
  logLine("%s", msg);
  if (h.Report) h.Report(fault, msg);
  return true;
}

void installFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    initStackTraces();
    noteLocalTimeOffset();
    previousTerminate = std::set_terminate(onTerminate);
    if (pipe(wakeReporter) == 0 && pipe(reportSent) == 0) std::thread(runReporter).detach();
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
    handlersInstalled = true;
  });
}

void injectFault(FaultSite site, int nth, bool segv) {
  Injection& in = injections[static_cast<int>(site)];
  in.Segv = segv;
  in.Nth = nth;
  anyInjection = nth > 0 || anyInjection;
}

void faultPoint(FaultSite site) {
  if (!anyInjection.load(std::memory_order_relaxed)) return;
  Injection& in = injections[static_cast<int>(site)];
  if (in.Nth.load() <= 0 || in.Passes.fetch_add(1) + 1 != in.Nth.load()) return;
  if (in.Segv) {
    // An access to the first page, which is never mapped.
    volatile int* invalid = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8 + static_cast<int>(site)));
    *invalid = 1;
  }
  throw std::logic_error("injected fault");
}

}  // namespace gl
