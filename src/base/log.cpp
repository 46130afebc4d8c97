#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace gl {

void Logger::setPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::setFd(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void Logger::setTap(std::function<void(std::string_view)> tap) {
  std::lock_guard lock(mu_);
  tap_ = std::move(tap);
}

std::string Logger::formatLine(std::string_view prefix, std::string_view message, const struct tm& t) {
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line += prefix;
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900,
                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Logger::write(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::lock_guard lock(mu_);
  std::string line = formatLine(prefix_, message, local);
  if (tap_) {
    tap_(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a logging failure is ignored
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Logger& daemonLog() {
  static Logger logger("[gloamery-daemon] ", STDERR_FILENO);
  return logger;
}

Logger& senderLog() {
  static Logger logger("sender: ", STDOUT_FILENO);
  return logger;
}

}  // namespace gl
