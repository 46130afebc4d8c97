// Stack dumps of every thread of the process.
//
// The threads are the entries of /proc/self/task. Each one in turn is sent
// threadDumpSignal() with tgkill; its handler writes the thread's stack
// into the one request slot and marks it done, while the requester waits up
// to `perThreadWait` for that. A thread that blocks the signal (Asio's
// internal threads do), or does not answer in time, is listed without a
// stack. The thread that makes the dump walks its own stack directly.
// Dumps run one at a time.
//
// The handler stays installed once the first dump ran: a late answer to an
// earlier request must find it, never the signal's default action (which
// ends the process); it ignores any signal that is not for the armed slot.
#pragma once

#include <chrono>
#include <string>

namespace gl::profiling {

// SIGRTMIN+3: a real-time signal nothing else in the daemon uses. The main
// thread's sigwait set (SIGINT, SIGTERM) does not include it, and no thread
// of the daemon's own blocks it.
int threadDumpSignal();

// One block per thread:
//   thread <tid> "<name>" state <state>
//     #0 0x<address> <function>+0x<offset> (<module>)   or   ?? (<module>+0x<offset>)
//     ...
// or, instead of the frames, "(no stack: <reason>)".
std::string dumpThreads(std::chrono::milliseconds perThreadWait = std::chrono::milliseconds(100));

}  // namespace gl::profiling
