// Measurement-only requests of one busy application for the recording and
// monitor benchmarks: 20 services, `transactions` per service (uniform or
// Zipf-skewed), three downstream times each and, optionally, transaction
// tags on half of them. A fixed pseudo-random sequence, so that two builds
// see the same requests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trace/measurement.h"

namespace gl::bench {

inline constexpr int kServices = 20;

// Transaction numbers 0..n-1 with Zipf weights 1/(k+1): real traffic puts
// most requests on a few transactions.
class ZipfPicker {
 public:
  explicit ZipfPicker(int n) {
    double sum = 0;
    for (int k = 0; k < n; k++) cdf_.push_back(sum += 1.0 / (k + 1));
    for (double& c : cdf_) c /= sum;
  }
  int pick(uint64_t random) const {
    double u = static_cast<double>(random % 1000000) / 1000000.0;
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

inline std::vector<Measurement> makeRequests(size_t n, std::string_view apiKey, int transactions, bool skewed,
                                             bool withTags = true) {
  ZipfPicker zipf(transactions);
  std::vector<Measurement> out;
  out.reserve(n);
  uint64_t seed = 88172645463325252ull;
  auto next = [&seed] {  // xorshift: cheap, fixed sequence
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (size_t i = 0; i < n; i++) {
    Measurement m;
    m.ApiKey = std::string(apiKey);
    m.Service = "service-" + std::to_string(next() % kServices);
    m.Operation = "App\\Controller\\CatalogController::action" +
                  std::to_string(skewed ? zipf.pick(next()) : static_cast<int>(next() % static_cast<uint64_t>(transactions)));
    m.WallTime = static_cast<int64_t>(next() % 2000);
    m.Memory = static_cast<int64_t>(next() % 65536);
    m.StatusCode = (next() % 50) == 0 ? 500 : 200;
    m.Error = m.StatusCode == 500;
    m.Downstream["sql"] = static_cast<int64_t>(next() % 500000);
    m.Downstream["cache"] = static_cast<int64_t>(next() % 20000);
    m.Downstream["http"] = static_cast<int64_t>(next() % 300000);
    uint64_t tags = next() % 4;
    if (withTags && tags == 0) m.TransactionTags = {"cached"};
    if (withTags && tags == 1) m.TransactionTags = {"uncached", "logged_in"};
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace gl::bench
