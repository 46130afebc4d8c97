// Helpers shared by the trace tests: spans from JSON text, a configuration
// snapshot, and a capture of the daemon log's messages.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "appconfig/small_map.h"
#include "base/config.h"
#include "base/log.h"
#include "trace/span_codec.h"

namespace gl::testing {

inline TraceSpanList spansFrom(std::string_view json) {
  auto r = decodeSpanList(json);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message);
  return r ? std::move(*r) : TraceSpanList{};
}

// A snapshot in which `apiKey` has the given transaction-tag support.
inline ApplicationSmallMap smallMapWithTags(const std::string& apiKey, int64_t support) {
  ApplicationSmallMap m;
  ApplicationConfigSmall c = ApplicationConfigSmall::empty();
  c.TransactionTagsSupport = support;
  m.Configs.emplace(apiKey, c);
  return m;
}

// Captures the daemon log's messages (without date and line end) and sets
// the verbosity and debug switches; restores everything when destroyed.
class LogCapture {
 public:
  explicit LogCapture(int64_t verbosity, bool debug = false) : saved_(conf) {
    conf.VerbosityLevel = verbosity;
    conf.Debug = debug;
    daemonLog().setPrefix("");
    daemonLog().setTap([this](std::string_view line) {
      std::string_view msg = line.substr(20);  // "YYYY/MM/DD HH:MM:SS "
      if (msg.ends_with('\n')) msg.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
    });
  }
  ~LogCapture() {
    daemonLog().setTap(nullptr);
    daemonLog().setPrefix("[gloamery-daemon] ");
    conf = saved_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  Config saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gl::testing
