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

namespace {

const LayerEntry* layerEntry(std::string_view key) {
  for (const auto& e : kLayerTable) {
    if (equalKeys(e.key, key)) return &e;
  }
  return nullptr;
}

// Calls f(entry, n) for every annotation of the layer table whose value is
// a decimal integer n above 0. The map is sorted, so the keys beginning
// with "m." are one run of it: one search, not one per table entry.
template <class F>
void forEachLayerTime(const StringMap& annotations, F&& f) {
  for (auto it = annotations.lower_bound("m."); it != annotations.end() && it->first.starts_with("m."); ++it) {
    const LayerEntry* e = layerEntry(it->first);
    if (e == nullptr) continue;
    auto n = parseDecimal(it->second);
    if (n && *n > 0) f(*e, *n);
  }
}

}  // namespace

void addLayerTimes(const StringMap& annotations, DownstreamMap& downstream) {
  forEachLayerTime(annotations, [&](const LayerEntry& e, int64_t n) { downstream[e.category] += n; });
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
  forEachLayerTime(annotations, [&](const LayerEntry& e, int64_t n) {
    for (size_t i = 0; i < nReplaced; ++i) {
      if (equalKeys(replaced[i], e.key)) return;
    }
    downstream[e.category] += n;
  });
}

}  // namespace gl
