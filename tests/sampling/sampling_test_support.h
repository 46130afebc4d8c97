// Helpers shared by the sampling tests: small profiles and an application
// context that a test can change between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sampling/strategy.h"

namespace gl::sampletest {

// A profile of `operation` whose request took `wallMs` milliseconds (already
// in milliseconds, as the monitor loop hands it on), with the request span
// and `spans - 1` further "php" spans.
inline Profile trace(const std::string& operation, int64_t wallMs, size_t spans = 2,
                     const std::string& service = "shop") {
  Profile p;
  p.Operation = operation;
  p.Service = service;
  p.WallTime = wallMs;
  p.TraceId = operation + "-" + std::to_string(wallMs);
  for (size_t i = 0; i < spans; ++i) {
    Span& s = p.Spans.emplace_back();
    s.Name = i == 0 ? "app" : "php";
    s.Index = i;
    s.Starts = {0};
    s.Stops = {i == 0 ? wallMs * 1000 : 10};
    s.Annotations.emplace();
    if (i == 0) s.Annotations->insert_or_assign("title", "/" + operation);
  }
  return p;
}

// The wall times of a trace list, in order.
inline std::vector<int64_t> wallTimes(const std::vector<Profile>& traces) {
  std::vector<int64_t> out;
  for (const auto& t : traces) out.push_back(t.WallTime);
  return out;
}

// An application as a strategy sees it, with the built-in configuration.
struct FakeApp {
  ApplicationConfig Config = ApplicationConfig::defaults();
  NameMap<HdrHistogram> DailyPerformance;
  CallgraphCounts CallgraphsCollectedByRef;
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();

  SamplingContext context() { return {Config, DailyPerformance, CallgraphsCollectedByRef, Now}; }

  void setOperations(std::initializer_list<std::pair<const std::string, OperationConfig>> ops) {
    Config.Operations = std::make_shared<const OperationMap>(ops);
  }
  void recordDaily(const std::string& service, std::initializer_list<int64_t> values) {
    auto it = DailyPerformance.find(service);
    if (it == DailyPerformance.end()) it = DailyPerformance.emplace(service, HdrHistogram(1, 60000, 2)).first;
    for (int64_t v : values) it->second.record(v);
  }
};

}  // namespace gl::sampletest
