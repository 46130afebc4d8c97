// Rules about the root span ("php") shared by the profile path (span
// parsing) and the measurement-only path: the service name and the layer
// table that maps the root's "m.*" annotations to downstream categories.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "trace/annotations.h"
#include "util/decimal.h"
#include "util/exact_keys.h"
#include "util/flat_map.h"
#include "util/saturating.h"

namespace gl {

// "gl.s", or "__default" when empty; ":cli" appended for command-line runs
// ("gl.rt" "c" or SAPI "cli") unless the request says it is a web request
// ("gl.web" "1" or "gl.rt" "w").
std::string rootServiceName(const PhpAnnotations& a);

struct LayerEntry {
  std::string_view Key;       // root annotation, microseconds
  std::string_view Category;  // downstream category
};

inline constexpr std::array<LayerEntry, 18> kLayerTable = {{
    {"m.al", "al"},
    {"m.apcu", "apcu"},
    {"m.ct", "ct"},
    {"m.dns", "dns"},
    {"m.fio", "io"},
    {"m.email", "email"},
    {"m.shell", "shell"},
    {"m.sleep", "sleep"},
    {"m.redis", "redis"},
    {"m.kafka", "queue"},
    {"m.beanstalk", "queue"},
    {"m.rdbms", "sql"},
    {"m.sqlite", "sql"},
    {"m.http", "http"},
    {"m.es", "es"},
    {"m.memcache", "cache"},
    {"m.mongo", "mongo"},
    {"m.runq", "runq"},
}};

// a + b for downstream times, held at the int64 limits instead of
// overflowing: the times come from the wire, and two huge ones must not
// wrap into a small or negative sum.
inline int64_t addDownstreamTimes(int64_t a, int64_t b) { return saturatingAdd(a, b); }

// Adds the value of every layer-table key of `annotations` that reads as a
// decimal integer above 0 to `downstream` under its category.
void addLayerTimes(const StringMap& annotations, DownstreamMap& downstream);

// The layer times of a request summarised from its root span alone, where
// the totals "m.queue", "m.sql" and "m.cache", when above 0, count instead
// of their detail keys ("m.kafka"/"m.beanstalk", "m.sqlite"/"m.rdbms",
// "m.memcache"). They are gathered key by key (note()), from a map or from
// annotations that come one by one, then added to a downstream map.
// The code of every layer-table key (its position) and of every total
// (after them), for LayerTimes.
extern const ExactKeyTable<uint8_t> kLayerCodes;

class LayerTimes {
 public:
  static constexpr size_t kTotalCount = 3;

  // The layer times of the "m.*" keys of a root span's map.
  static LayerTimes create(const StringMap& annotations);

  // Takes the value of a layer-table key or a total, replacing an earlier
  // value of the same key; returns whether `key` is one of them.
  [[gnu::always_inline]] bool note(std::string_view key, std::string_view value) {
    const uint8_t* code = kLayerCodes.find(key);
    if (code == nullptr) return false;
    uint32_t bit = uint32_t{1} << *code;
    times_[*code] = positiveDecimal(value);
    set_ = times_[*code] > 0 ? set_ | bit : set_ & ~bit;
    return true;
  }
  // Adds the times gathered to `downstream` by category, a total instead
  // of its details; sums are held at the int64 limits.
  void addWithTotalsTo(DownstreamMap& downstream) const;

 private:
  // Times above 0 by code (layer-table position, then the totals); a bit
  // says which are set (the array is not cleared: most codes stay unused).
  int64_t times_[kLayerTable.size() + kTotalCount];
  uint32_t set_ = 0;
};

}  // namespace gl
