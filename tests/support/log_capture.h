// LogCapture: collects the lines of the daemon log and the sender's log
// while it lives (both loggers' test taps), then restores normal output.
//
//   gl::testing::LogCapture logs;
//   ... code that logs ...
//   EXPECT_TRUE(logs.contains("HTTP-Error"));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace gl::testing {

class LogCapture {
 public:
  LogCapture() {
    daemonLog().setTap([this](std::string_view line) { add(line); });
    senderLog().setTap([this](std::string_view line) { add(line); });
  }
  ~LogCapture() {
    daemonLog().setTap(nullptr);
    senderLog().setTap(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written: prefix, date and time, message, line end.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages: each line without prefix, date and time, and line end.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(message(line));
    return out;
  }
  bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // "prefix YYYY/MM/DD HH:MM:SS message\n" -> "message".
  static std::string message(std::string_view line) {
    size_t date = 0;
    while (date + 19 <= line.size()) {
      std::string_view d = line.substr(date, 19);
      if (d[4] == '/' && d[7] == '/' && d[10] == ' ' && d[13] == ':' && d[16] == ':') break;
      ++date;
    }
    std::string_view rest = date + 20 <= line.size() ? line.substr(date + 20) : line;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    return std::string(rest);
  }

 private:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gl::testing
