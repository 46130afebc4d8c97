// The daemon's two API key lists, shared between tasks: `apiKeys` (the keys
// of the last applied configuration answer; written by the monitor loop,
// read by partner claims and crash reports) and `claimedApiKeys` (the keys
// of the last successful partner claim; written by the claim task, read by
// the monitor loop). Every read gives a copy and every write replaces the
// whole list, each under the holder's lock, so no reader sees a list half
// written.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace gl {

class KeyLists {
 public:
  std::vector<std::string> apiKeys() const {
    std::lock_guard lock(mu_);
    return apiKeys_;
  }
  void setApiKeys(std::vector<std::string> keys) {
    std::lock_guard lock(mu_);
    apiKeys_ = std::move(keys);
  }

  std::vector<std::string> claimedApiKeys() const {
    std::lock_guard lock(mu_);
    return claimedApiKeys_;
  }
  void setClaimedApiKeys(std::vector<std::string> keys) {
    std::lock_guard lock(mu_);
    claimedApiKeys_ = std::move(keys);
  }

  // True when fewer keys have been claimed than the backend named, the
  // monitor loop's test for starting another claim.
  bool claimPending() const {
    std::lock_guard lock(mu_);
    return claimedApiKeys_.size() < apiKeys_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> apiKeys_;
  std::vector<std::string> claimedApiKeys_;
};

}  // namespace gl
