#include "trace/root_span.h"

#include <array>
#include <bit>
#include <iterator>

#include "trace/decimal.h"

namespace gl {

std::string rootServiceName(const PhpAnnotations& a) {
  std::string service(a.Service.empty() ? std::string_view("__default") : a.Service);
  bool web = a.IsWebTransaction == "1" || a.RequestType == "w";
  if (!web && (a.RequestType == "c" || a.SAPI == "cli")) service += ":cli";
  return service;
}

namespace {

// A decimal integer above 0, else 0.
int64_t positive(std::string_view value) {
  auto n = parseDecimal(value);
  return n && *n > 0 ? *n : 0;
}

constexpr auto kLayerPrefixes = [] {
  std::array<uint64_t, kLayerTable.size()> p{};
  for (size_t i = 0; i < p.size(); ++i) p[i] = keyPrefix(kLayerTable[i].key);
  return p;
}();

// The position of `key` in the layer table, or -1.
int layerIndex(std::string_view key) {
  uint64_t prefix = keyPrefix(key);
  for (size_t i = 0; i < kLayerTable.size(); ++i) {
    if (kLayerPrefixes[i] == prefix && equalKeys(kLayerTable[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// The same at compile time, for the tables of totals below.
constexpr int layerIndexAt(std::string_view key) {
  for (size_t i = 0; i < kLayerTable.size(); ++i) {
    if (kLayerTable[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Calls f(key, value) for the annotations whose keys begin with "m.": the
// map is sorted, so they are one run of it, found with one search.
template <class F>
void forEachLayerKey(const StringMap& annotations, F&& f) {
  for (auto it = annotations.lower_bound("m."); it != annotations.end() && it->first.starts_with("m."); ++it) {
    f(it->first, it->second);
  }
}

// The totals of the measurement-only path and the layer-table entries each
// one replaces (a bit per table position).
struct Total {
  std::string_view key, category;
  uint32_t details;
};
constexpr uint32_t layerBit(std::string_view key) { return uint32_t{1} << layerIndexAt(key); }
constexpr Total kTotals[] = {
    {"m.queue", "queue", layerBit("m.kafka") | layerBit("m.beanstalk")},
    {"m.sql", "sql", layerBit("m.sqlite") | layerBit("m.rdbms")},
    {"m.cache", "cache", layerBit("m.memcache")},
};
static_assert(kLayerTable.size() <= 32);
static_assert(std::size(kTotals) == LayerTimes::kTotalCount);

}  // namespace

void addLayerTimes(const StringMap& annotations, DownstreamMap& downstream) {
  forEachLayerKey(annotations, [&](std::string_view key, std::string_view value) {
    int i = layerIndex(key);
    if (i < 0) return;
    if (int64_t n = positive(value)) {
      int64_t& v = downstream[kLayerTable[i].category];
      v = addDownstreamTimes(v, n);
    }
  });
}

bool LayerTimes::note(std::string_view key, std::string_view value) {
  if (int i = layerIndex(key); i >= 0) {
    uint32_t bit = uint32_t{1} << i;
    layerTimes_[i] = positive(value);
    layers_ = layerTimes_[i] > 0 ? layers_ | bit : layers_ & ~bit;
    return true;
  }
  for (size_t t = 0; t < std::size(kTotals); ++t) {
    if (equalKeys(kTotals[t].key, key)) {
      uint32_t bit = uint32_t{1} << t;
      totalTimes_[t] = positive(value);
      totals_ = totalTimes_[t] > 0 ? totals_ | bit : totals_ & ~bit;
      return true;
    }
  }
  return false;
}

void LayerTimes::addWithTotalsTo(DownstreamMap& downstream) const {
  uint32_t layers = layers_;
  for (size_t t = 0; t < std::size(kTotals); ++t) {
    if ((totals_ >> t & 1) != 0) layers &= ~kTotals[t].details;
  }
  // Summed per category first (some layer keys share one), so that an
  // empty map is built in one go.
  struct Sum {
    std::string_view category;
    int64_t n;
  };
  Sum sums[kLayerTable.size() + std::size(kTotals)];
  size_t count = 0;
  auto add = [&](std::string_view category, int64_t n) {
    for (size_t k = 0; k < count; ++k) {
      if (equalKeys(sums[k].category, category)) {
        sums[k].n = addDownstreamTimes(sums[k].n, n);
        return;
      }
    }
    sums[count++] = {category, n};
  };
  for (size_t t = 0; t < std::size(kTotals); ++t) {
    if ((totals_ >> t & 1) != 0) add(kTotals[t].category, totalTimes_[t]);
  }
  for (uint32_t rest = layers; rest != 0; rest &= rest - 1) {
    int i = std::countr_zero(rest);
    add(kLayerTable[i].category, layerTimes_[i]);
  }
  if (downstream.empty()) {
    downstream.assignUnsorted(
        count, [&](size_t k) { return sums[k].category; }, [&](size_t k) { return sums[k].n; });
    return;
  }
  downstream.reserve(downstream.size() + count);
  for (size_t k = 0; k < count; ++k) {
    int64_t& v = downstream[sums[k].category];
    v = addDownstreamTimes(v, sums[k].n);
  }
}

LayerTimes LayerTimes::fromMap(const StringMap& annotations) {
  LayerTimes times;
  forEachLayerKey(annotations, [&](std::string_view key, std::string_view value) { times.note(key, value); });
  return times;
}

}  // namespace gl
