// The daemon's two logs. Each line is: prefix, local "YYYY/MM/DD HH:MM:SS ",
// the message, and a line end unless the message has one. A line is written
// whole with one write under the logger's lock, so lines of different
// threads never interleave. Write failures are ignored.
//
//   logLine(fmt, ...)          a line at every verbosity
//   logMsg(level, fmt, ...)    only when conf.VerbosityLevel >= level
//   senderLogLine(fmt, ...)    a line of the HTTP sender's log
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/config.h"
#include "util/printf.h"

namespace gl {

class Logger {
 public:
  Logger(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {}

  void setPrefix(std::string prefix);
  // Writes to `fd` from now on (the logger does not own it).
  void setFd(int fd);
  // Test hook: when set, whole lines go here instead of the descriptor.
  void setTap(std::function<void(std::string_view)> tap);

  void write(std::string_view message);

  // The full line as it would be written at the given local time.
  static std::string formatLine(std::string_view prefix, std::string_view message, const struct tm& local);

 private:
  std::mutex mu_;
  std::string prefix_;
  int fd_;
  std::function<void(std::string_view)> tap_;
};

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
