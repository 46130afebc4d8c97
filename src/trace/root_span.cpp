// The root span's rules, shared by the profile path and the
// measurement-only path: the service name, and the layer table that turns
// the root's "m.*" annotations into downstream times per category.
//
// Everything about the layer keys is computed at compile time: each key of
// the layer table and each total ("m.sql", "m.cache", "m.queue") gets a
// code, kLayerCodes finds a key's code without a search, and kCategories
// lists the categories in ascending order with each code's place in it.
// LayerTimes notes the value of every key it sees (from a map or one key at
// a time as the span reader meets them); addWithTotalsTo() then drops the
// detail keys that a present total replaces, sums per category and adds the
// sums to the downstream map, in one sorted assignment when the map is
// still empty.
#include "trace/root_span.h"

#include <array>
#include <bit>
#include <iterator>

#include "util/build_stop.h"
#include "util/decimal.h"
#include "util/exact_keys.h"

namespace gl {

std::string rootServiceName(const PhpAnnotations& a) {
  std::string service(a.Service.empty() ? std::string_view("__default") : a.Service);
  bool web = a.IsWebTransaction == "1" || a.RequestType == "w";
  if (!web && (a.RequestType == "c" || a.SAPI == "cli")) service += ":cli";
  return service;
}

namespace {

// Calls f(key, value) for the annotations whose keys begin with "m.": the
// map is sorted, so they are one run of it, found with one search.
template <class F>
void forEachLayerKey(const StringMap& annotations, F&& f) {
  for (auto it = annotations.lower_bound("m."); it != annotations.end() && it->first.starts_with("m."); ++it) {
    f(it->first, it->second);
  }
}

constexpr size_t kLayers = kLayerTable.size();

constexpr size_t layerAt(std::string_view key) {
  for (size_t i = 0; i < kLayers; ++i) {
    if (kLayerTable[i].Key == key) return i;
  }
  stopBuild("not a layer key");
  return kLayers;
}

// The totals of the measurement-only path and the layer-table entries each
// one replaces. A layer key's code is its table position, a total's code
// follows them.
struct Total {
  std::string_view Key, Category;
  uint32_t Details;  // a bit per code
};
constexpr uint32_t layerBit(std::string_view key) { return uint32_t{1} << layerAt(key); }
constexpr Total kTotals[] = {
    {"m.queue", "queue", layerBit("m.kafka") | layerBit("m.beanstalk")},
    {"m.sql", "sql", layerBit("m.sqlite") | layerBit("m.rdbms")},
    {"m.cache", "cache", layerBit("m.memcache")},
};
static_assert(std::size(kTotals) == LayerTimes::kTotalCount);
constexpr size_t kCodes = kLayers + std::size(kTotals);
static_assert(kCodes <= 32);

constexpr std::string_view keyOf(size_t code) {
  return code < kLayers ? kLayerTable[code].Key : kTotals[code - kLayers].Key;
}
constexpr std::string_view categoryOf(size_t code) {
  return code < kLayers ? kLayerTable[code].Category : kTotals[code - kLayers].Category;
}

constexpr auto makeLayerCodes() {
  using Table = ExactKeyTable<uint8_t>;
  Table::Entry entries[kCodes];
  for (size_t c = 0; c < kCodes; ++c) entries[c] = {keyOf(c), static_cast<uint8_t>(c)};
  return Table(entries);
}

// The downstream categories in ascending order, and each code's position
// in that list: times are summed per category by position.
struct Categories {
  std::array<std::string_view, kCodes> Names{};
  size_t Count = 0;
  std::array<uint8_t, kCodes> OfCode{};
};
constexpr Categories kCategories = [] {
  Categories c;
  for (size_t code = 0; code < kCodes; ++code) {
    std::string_view name = categoryOf(code);
    size_t at = 0;
    while (at < c.Count && c.Names[at] < name) ++at;
    if (at < c.Count && c.Names[at] == name) continue;
    for (size_t k = c.Count; k > at; --k) c.Names[k] = c.Names[k - 1];
    c.Names[at] = name;
    ++c.Count;
  }
  for (size_t code = 0; code < kCodes; ++code) {
    size_t at = 0;
    while (c.Names[at] != categoryOf(code)) ++at;
    c.OfCode[code] = static_cast<uint8_t>(at);
  }
  return c;
}();
static_assert(kCategories.Count <= 32);
static_assert([] {
  for (size_t c = 1; c < kCategories.Count; ++c) {
    if (!(kCategories.Names[c - 1] < kCategories.Names[c])) return false;
  }
  return true;
}());

}  // namespace

constinit const ExactKeyTable<uint8_t> kLayerCodes = makeLayerCodes();

void addLayerTimes(const StringMap& annotations, DownstreamMap& downstream) {
  forEachLayerKey(annotations, [&](std::string_view key, std::string_view value) {
    const uint8_t* code = kLayerCodes.find(key);
    if (code == nullptr || *code >= kLayers) return;
    if (int64_t n = positiveDecimal(value)) {
      int64_t& v = downstream[kLayerTable[*code].Category];
      v = addDownstreamTimes(v, n);
    }
  });
}

void LayerTimes::addWithTotalsTo(DownstreamMap& downstream) const {
  uint32_t codes = set_;
  for (size_t t = 0; t < std::size(kTotals); ++t) {
    if ((codes >> (kLayers + t) & 1) != 0) codes &= ~kTotals[t].Details;
  }
  // Summed per category first (some codes share one); every time is above
  // 0, so the order of the held sums does not matter.
  int64_t sums[kCategories.Count];
  uint32_t categories = 0;
  for (uint32_t rest = codes; rest != 0; rest &= rest - 1) {
    int code = std::countr_zero(rest);
    size_t c = kCategories.OfCode[code];
    uint32_t bit = uint32_t{1} << c;
    sums[c] = (categories & bit) != 0 ? addDownstreamTimes(sums[c], times_[code]) : times_[code];
    categories |= bit;
  }
  if (downstream.empty()) {
    // In category order, which is the map's.
    uint8_t order[kCategories.Count];
    size_t count = 0;
    for (uint32_t rest = categories; rest != 0; rest &= rest - 1) {
      order[count++] = static_cast<uint8_t>(std::countr_zero(rest));
    }
    downstream.assignSorted(
        count, [&](size_t k) { return kCategories.Names[order[k]]; }, [&](size_t k) { return sums[order[k]]; });
    return;
  }
  for (uint32_t rest = categories; rest != 0; rest &= rest - 1) {
    int c = std::countr_zero(rest);
    int64_t& v = downstream[kCategories.Names[c]];
    v = addDownstreamTimes(v, sums[c]);
  }
}

LayerTimes LayerTimes::create(const StringMap& annotations) {
  LayerTimes times;
  forEachLayerKey(annotations, [&](std::string_view key, std::string_view value) { times.note(key, value); });
  return times;
}

}  // namespace gl
