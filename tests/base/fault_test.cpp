// The fault handler: its bookkeeping in-process, and the two ways a fault
// ends the process (an escaping exception, a fatal signal) in death tests.
#include "base/fault.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stack_trace.h"

namespace gl {
namespace {

TEST(Fault, MessageNamesRoutineSourceValueAndStack) {
  Fault f{"monitor", "std::logic_error: boom", "src/daemon/monitor.cpp", 42, "stack trace:\n\tf()"};
  EXPECT_EQ(f.message(), "Daemon panic in monitor (src/daemon/monitor.cpp:42): std::logic_error: boom: stack trace:\n\tf()");
}

TEST(Fault, RoutineNamesNestAndComeBack) {
  EXPECT_EQ(currentRoutine(), "unknown");
  {
    RecoverPanic outer("daemon");
    runGuarded("monitor", [] { EXPECT_EQ(currentRoutine(), "monitor"); });
    EXPECT_EQ(currentRoutine(), "daemon");
  }
  EXPECT_EQ(currentRoutine(), "unknown");
}

__attribute__((noinline)) int captureHere(StackTrace& trace) {
  captureStack(trace);
  return trace.Count > 0 ? __LINE__ - 1 : 0;  // uses the result: no tail call
}

TEST(Fault, StackFramesNameTheirSourceLine) {
  initStackTraces();
  StackTrace trace;
  const int line = captureHere(trace);
  ASSERT_GT(trace.Count, 1);
  ASSERT_NE(trace.Frames[0].File, nullptr) << "built with debug information";
  EXPECT_NE(std::string(trace.Frames[0].File).find("fault_test.cpp"), std::string::npos);
  EXPECT_EQ(trace.Frames[0].Line, line);
  EXPECT_NE(describeFrame(trace.Frames[0]).find("captureHere"), std::string::npos) << describeFrame(trace.Frames[0]);
}

TEST(Fault, EachRoutineReportsOnceAndOnlyTheSubmissionSkipsTheFlush) {
  struct Call {
    std::string what;
    bool flush = false;
  };
  std::vector<Call> calls;
  setFaultHooks({[&](bool flush) { calls.push_back({"shutdown", flush}); },
                 [&](const Fault& f, const std::string& msg) {
                   calls.push_back({"report " + f.Routine + ": " + msg.substr(0, msg.find(" (")), false});
                 }});
  EXPECT_TRUE(reportFault(Fault{"socketHandler", "x", "f.cpp", 1, ""}));
  EXPECT_FALSE(reportFault(Fault{"socketHandler", "y", "f.cpp", 2, ""})) << "already reported";
  EXPECT_TRUE(reportFault(Fault{"submitAggregations", "x", "f.cpp", 1, ""}));
  setFaultHooks({});
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].what, "shutdown");
  EXPECT_TRUE(calls[0].flush);
  EXPECT_EQ(calls[1].what, "report socketHandler: Daemon panic in socketHandler");
  EXPECT_EQ(calls[2].what, "shutdown");
  EXPECT_FALSE(calls[2].flush);
  EXPECT_EQ(calls[3].what, "report submitAggregations: Daemon panic in submitAggregations");
}

// Death tests: the child installs the handlers, faults on a thread of its
// own and must end with the signal; the report hook leaves a mark on
// standard error, where the daemon log goes too.
void installWithMarks() {
  installFaultHandlers();
  setFaultHooks({[](bool flush) { logLine("hook: shutdown flush=%t", flush); },
                 [](const Fault& f, const std::string&) { logLine("hook: crash report for %s line %d", f.Routine, f.Line); }});
}

class FaultDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultDeathTest, AnEscapingExceptionIsReportedFromItsThrowSite) {
  const int line = __LINE__ + 6;
  auto faulting = [] {
    installWithMarks();
    std::thread([] {
      RecoverPanic guard("workerpool");
      std::vector<int> none;
      (void)none.at(3);
    }).join();
  };
  const std::string want = "hook: shutdown flush=true\n.*Daemon panic in workerpool \\(.*fault_test.cpp:" +
                           std::to_string(line) + "\\): std::out_of_range: vector::_M_range_check.*stack trace:.*" +
                           "hook: crash report for workerpool line " + std::to_string(line);
  EXPECT_EXIT(faulting(), ::testing::KilledBySignal(SIGABRT), want);
}

TEST_F(FaultDeathTest, AFatalSignalWritesTheLineAndTheReporterSendsTheReport) {
  auto faulting = [] {
    installWithMarks();
    injectFault(FaultSite::kMonitor, 2, true);
    std::thread([] {
      RecoverPanic guard("monitor");
      faultPoint(FaultSite::kMonitor);  // the first pass goes through
      faultPoint(FaultSite::kMonitor);
    }).join();
  };
  EXPECT_EXIT(faulting(), ::testing::KilledBySignal(SIGSEGV),
              "Daemon panic in monitor \\(.*fault.cpp:[0-9]+\\): signal SIGSEGV: segmentation violation addr=0x8 "
              "pc=0x[0-9a-f]+: stack trace:\n\t.*faultPoint.*hook: crash report for monitor line [1-9]");
}

// Each call keeps a kilobyte on the stack and uses it after the inner call,
// so the recursion cannot become a loop.
int recurseForever(int depth) {
  if (depth < 0) return 0;  // never: the recursion only ends with the stack
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return recurseForever(depth + 1) + frame[(depth + 1) % sizeof frame];
}

TEST_F(FaultDeathTest, AThreadThatOverflowsItsStackStillReports) {
  auto faulting = [] {
    installWithMarks();
    std::thread([] {
      RecoverPanic guard("socketHandler");
      recurseForever(0);
    }).join();
  };
  EXPECT_EXIT(faulting(), ::testing::KilledBySignal(SIGSEGV),
              "Daemon panic in socketHandler \\(.*fault_test.cpp:[0-9]+\\): signal SIGSEGV.*recurseForever.*"
              "hook: crash report for socketHandler");
}

}  // namespace
}  // namespace gl
