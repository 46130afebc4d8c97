#include "trace/root_span.h"

#include "trace/decimal.h"

namespace gl {

std::string rootServiceName(const PhpAnnotations& a) {
  std::string service(a.Service.empty() ? std::string_view("__default") : a.Service);
  bool web = a.IsWebTransaction == "1" || a.RequestType == "w";
  if (!web && (a.RequestType == "c" || a.SAPI == "cli")) service += ":cli";
  return service;
}

int64_t positiveAnnotation(const StringMap& annotations, std::string_view key) {
  const std::string* v = annotations.get(key);
  if (v == nullptr) return 0;
  auto n = parseDecimal(*v);
  return n && *n > 0 ? *n : 0;
}

void addLayerTimes(const StringMap& annotations, DownstreamMap& downstream) {
  for (const auto& e : kLayerTable) {
    if (int64_t n = positiveAnnotation(annotations, e.key)) downstream[e.category] += n;
  }
}

void addLayerTimesWithTotals(const StringMap& annotations, DownstreamMap& downstream) {
  struct Total {
    std::string_view key, category;
    std::string_view details[2];
  };
  static constexpr Total kTotals[] = {
      {"m.queue", "queue", {"m.kafka", "m.beanstalk"}},
      {"m.sql", "sql", {"m.sqlite", "m.rdbms"}},
      {"m.cache", "cache", {"m.memcache", {}}},
  };
  // Detail keys replaced by a total are left out of the walk below.
  std::string_view replaced[6];
  size_t nReplaced = 0;
  for (const auto& t : kTotals) {
    int64_t n = positiveAnnotation(annotations, t.key);
    if (n == 0) continue;
    downstream[t.category] += n;
    for (std::string_view d : t.details) {
      if (!d.empty()) replaced[nReplaced++] = d;
    }
  }
  for (const auto& e : kLayerTable) {
    bool skip = false;
    for (size_t i = 0; i < nReplaced && !skip; ++i) skip = replaced[i] == e.key;
    if (skip) continue;
    if (int64_t n = positiveAnnotation(annotations, e.key)) downstream[e.category] += n;
  }
}

}  // namespace gl
