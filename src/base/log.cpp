// How a log line is written: the prefix and local date and time are put
// together and the whole line goes out in one write under the logger's
// lock; the signal handler's path writes the pieces without allocating or
// locking.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace gl {

namespace {

std::atomic<long> localOffsetSeconds{0};

// Writes all of [p, p + n) to fd; a failure is ignored. Async-signal-safe.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends v with at least `width` digits (zero-padded). Async-signal-safe.
char* putDecimal(char* out, long v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "YYYY/MM/DD HH:MM:SS " of the Unix time t in the noted zone, from the
// days-to-civil conversion (no time zone database, no lock).
char* putLocalDateTime(char* out, time_t t) {
  long secs = static_cast<long>(t) + localOffsetSeconds.load(std::memory_order_relaxed);
  long days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2);
  out = putDecimal(out, year, 4);
  *out++ = '/';
  out = putDecimal(out, month, 2);
  *out++ = '/';
  out = putDecimal(out, day, 2);
  *out++ = ' ';
  out = putDecimal(out, rem / 3600, 2);
  *out++ = ':';
  out = putDecimal(out, rem / 60 % 60, 2);
  *out++ = ':';
  out = putDecimal(out, rem % 60, 2);
  *out++ = ' ';
  return out;
}

}  // namespace

void noteLocalTimeOffset() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  localOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
}

Logger::Logger(std::string prefix, int fd) : fd_(fd) { setPrefix(std::move(prefix)); }

void Logger::setPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
  size_t n = prefix_.size() < sizeof signalPrefix_ ? prefix_.size() : sizeof signalPrefix_;
  prefix_.copy(signalPrefix_, n);
  signalPrefixLength_.store(n);
}

void Logger::setFd(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void Logger::writeFromSignalHandler(const char* message, size_t length) {
  char head[sizeof signalPrefix_ + 32];
  const size_t prefixLength = signalPrefixLength_.load();
  for (size_t i = 0; i < prefixLength; ++i) head[i] = signalPrefix_[i];
  char* end = putLocalDateTime(head + prefixLength, time(nullptr));
  const int fd = fd_.load();
  writeAll(fd, head, static_cast<size_t>(end - head));
  writeAll(fd, message, length);
  if (length == 0 || message[length - 1] != '\n') writeAll(fd, "\n", 1);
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
  writeAll(fd_.load(), line.data(), line.size());  // a logging failure is ignored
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
