// The daemon's two logs. Each line is: prefix, local "YYYY/MM/DD HH:MM:SS ",
// the message, and a line end unless the message has one. A line is written
// whole with one write under the logger's lock, so lines of different
// threads never interleave. Write failures are ignored.
//
//   logLine(fmt, ...)          a line at every verbosity
//   logMsg(level, fmt, ...)    only when conf.VerbosityLevel >= level
//   senderLogLine(fmt, ...)    a line of the HTTP sender's log
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/config.h"
#include "util/printf.h"

namespace gl {

class Logger {
 public:
  Logger(std::string prefix, int fd);

  void setPrefix(std::string prefix);
  // Writes to `fd` from now on (the logger does not own it).
  void setFd(int fd);
  // Test hook: when set, whole lines go here instead of the descriptor.
  void setTap(std::function<void(std::string_view)> tap);

  void write(std::string_view message);

  // Writes a line from a fatal-signal handler: no lock, no allocation, no
  // test tap. The local time comes from the zone offset noted last by
  // noteLocalTimeOffset(). Lines of other threads may interleave with it.
  void writeFromSignalHandler(const char* message, size_t length);

  // The full line as it would be written at the given local time.
  static std::string formatLine(std::string_view prefix, std::string_view message, const struct tm& local);

 private:
  std::mutex mu_;
  std::string prefix_;
  std::atomic<int> fd_;
  std::function<void(std::string_view)> tap_;
  // The prefix again, for the signal handler (which cannot take mu_).
  char signalPrefix_[32] = {};
  std::atomic<size_t> signalPrefixLength_{0};
};

// Notes the local zone's offset from UTC for Logger::writeFromSignalHandler
// (which cannot ask the time zone database). Called at start and again from
// time to time, so a change to or from summer time is followed.
void noteLocalTimeOffset();

// The daemon log: standard error with prefix "[gloamery-daemon] " until
// start-up points it at the log file (then without prefix).
Logger& daemonLog();
// The sender's log: prefix "sender: ", standard output or the log file.
Logger& senderLog();

template <class... A>
void logLine(std::string_view format, const A&... args) {
  daemonLog().write(sprintf(format, args...));
}

template <class... A>
void logMsg(int64_t level, std::string_view format, const A&... args) {
  if (conf.VerbosityLevel >= level) daemonLog().write(sprintf(format, args...));
}

template <class... A>
void senderLogLine(std::string_view format, const A&... args) {
  senderLog().write(sprintf(format, args...));
}

}  // namespace gl
