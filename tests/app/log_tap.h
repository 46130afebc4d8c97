// Collects the daemon log's messages while it lives (verbosity raised to
// `level`), for tests that check exact log lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/log.h"

namespace gl::apptest {

class LogTap {
 public:
  explicit LogTap(int64_t level = 3) : savedLevel_(conf.VerbosityLevel) {
    conf.VerbosityLevel = level;
    daemonLog().setTap([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogTap() {
    daemonLog().setTap(nullptr);
    conf.VerbosityLevel = savedLevel_;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when a line contains `text`.
  bool has(std::string_view text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  // The whole log as one text.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  int64_t savedLevel_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gl::apptest
