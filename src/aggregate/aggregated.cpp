// Recording into the aggregate records, the histogram export and the JSON
// form of the interval.
//
// Recording: a measurement adds its wall time to a histogram (a rejected
// value is stored as 60000 and counted as dropped), bumps counters and sums,
// and adds its downstream times (microseconds, rounded half up to ms) to the
// downstream aggregates. Sums saturate instead of overflowing: wall times and
// memory come from outside.
//
// Writing: record fields in declaration order, map entries in ascending key
// order (integer keys compared as their decimal text), omit-empty fields left
// out when 0 or empty.
#include "aggregate/aggregated.h"

#include <algorithm>
#include <limits>

#include "aggregate/cache_hit_rate.h"
#include "trace/measurement.h"
#include "util/saturating.h"
#include "util/uuid.h"

namespace gl {

namespace {

// Records v, or kDroppedValue when the histogram rejects it; gives
// whether v itself fitted.
template <class Histogram>
bool recordOrDrop(Histogram& h, int64_t v) {
  if (h.record(v)) return true;
  h.record(kDroppedValue);
  return false;
}

// Values of the generic map and list writers below.
void writeValue(json::Writer& w, int64_t v) { w.integer(v); }
void writeValue(json::Writer& w, bool v) { w.boolean(v); }
void writeValue(json::Writer& w, const std::string& v) { w.string(v); }
template <class T>
  requires requires(json::Writer& w, const T& v) { writeJson(w, v); }
void writeValue(json::Writer& w, const T& v) {
  writeJson(w, v);
}

template <class Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// Integer-keyed maps: the backend's encoder orders keys by their text.
template <class Map>
void writeIntegerKeyedCounts(json::Writer& w, const Map& m) {
  std::vector<std::pair<std::string, int64_t>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(std::to_string(k), v);
  std::sort(entries.begin(), entries.end());
  w.beginObject();
  for (const auto& [k, v] : entries) w.field(k, static_cast<int64_t>(v));
  w.endObject();
}

template <class Map>
void writeSortedObject(json::Writer& w, const Map& m) {
  w.beginObject();
  for (const auto* e : sortedEntries(m)) {
    w.key(e->first);
    writeValue(w, e->second);
  }
  w.endObject();
}

template <class T>
void writeList(json::Writer& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : list) writeValue(w, e);
  w.endArray();
}

void writeOmitEmpty(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.field(key, static_cast<int64_t>(v));
}

}  // namespace

// ---- Constructors ----

AggregatedMeasurements AggregatedMeasurements::create() {
  AggregatedMeasurements m;
  m.Services.emplace(kDefaultService, AggregatedService::create());
  return m;
}

AggregatedService AggregatedService::create() {
  AggregatedService s;
  s.Id = newUuid();
  return s;
}

AggregatedOperation AggregatedOperation::create() {
  AggregatedOperation o;
  o.Id = newUuid();
  return o;
}

// ---- Recording ----

namespace {

// AggregatedDownstream::recordMicros, in line in the loop over a request's
// categories. Gain: 1772 -> 1736 instructions per measurement (callgrind,
// monitor_bench).
[[gnu::always_inline]] inline void addMicros(AggregatedDownstream& d, int64_t micros) {
  // Values near the top of the range are rejected by the histogram anyway.
  int64_t ms = microsToMillis(micros);
  if (!recordOrDrop(d.Histogram, ms)) d.Dropped++;
  d.Count++;
}

}  // namespace

void AggregatedDownstream::recordMicros(int64_t micros) { addMicros(*this, micros); }

void recordDownstreams(DownstreamAggregates& into, const DownstreamMap& times) {
  // Both maps are sorted by name, so one walk over the two finds every
  // category, mostly with one in-line comparison each, where a search per
  // category compared with memcmp several times: 593 -> 343 instructions
  // per measurement of three categories (callgrind, monitor_bench).
  auto at = into.begin();
  for (const auto& [name, micros] : times) {
    int order = 1;
    while (at != into.end() && (order = compareKeys(at->first, name)) < 0) ++at;
    if (order != 0) at = into.try_emplace(name).first;  // a new category, in its place
    addMicros(at->second, micros);
    ++at;
  }
}

void AggregatedService::recordMeasurement(const Measurement& m) {
  if (!recordOrDrop(ResponseHistogram, m.WallTime)) Dropped++;
  Count++;
  recordCacheHitRate(*this, m.TransactionTags);
  if (m.StatusCode > 0) StatusCodes[m.StatusCode]++;
  if (m.Error) {
    ErrorCount++;
    if (!m.ErrorType.empty()) ErrorMap[m.ErrorType]++;
  }
  if (m.ResponseTimeTargetExceeded) ResponseTimeTargetExceededCount++;
  recordDownstreams(Downstream, m.Downstream);
}

void AggregatedService::recordIgnoredTransactionActivity(std::string_view name) {
  IgnoredTransactionsActivity[name] = true;
}

void AggregatedOperation::recordLimitedMeasurement(const Measurement& m) {
  Count++;
  recordCacheHitRate(*this, m.TransactionTags);
  Impact = saturatingAdd(Impact, m.WallTime);
  Max = std::max(Max, m.WallTime);
  MemoryMax = std::max(MemoryMax, m.Memory);
  MemorySum = saturatingAdd(MemorySum, m.Memory);
  if (m.Error) ErrorCount++;
}

void AggregatedOperation::recordMeasurement(const Measurement& m, bool collectDownstream) {
  if (!recordOrDrop(ResponseHistogram, m.WallTime)) Dropped++;
  recordLimitedMeasurement(m);
  if (m.ResponseTimeTargetExceeded) ResponseTimeTargetExceededCount++;
  if (collectDownstream) recordDownstreams(Downstream, m.Downstream);
}

// ---- Export ----

void prepareAggregatedOperation(AggregatedOperation& o, bool detailed, const AggregatedService&) {
  if (o.Count > 0) {
    o.Average = o.Impact / o.Count;
    o.MemoryAvg = o.MemorySum / o.Count;
  }
  o.Percentile95 = std::min(o.ResponseHistogram.valueAtPercentile(95), o.Max);
  if (!detailed) return;
  o.ResponseSnapshot = hdrExport(o.ResponseHistogram);
  for (auto& [name, d] : o.Downstream) d.Snapshot = hdrExport(d.Histogram);
}

// ---- JSON ----

void writeJson(json::Writer& w, const HdrSnapshot& s) {
  w.beginObject();
  w.field("ltv", static_cast<int64_t>(s.LowestTrackableValue));
  w.field("htv", static_cast<int64_t>(s.HighestTrackableValue));
  w.field("sf", static_cast<int64_t>(s.SignificantFigures));
  if (!s.Counts.empty()) {
    w.key("c");
    writeList(w, s.Counts);
  }
  writeOmitEmpty(w, "sk", s.Skipped);
  if (!s.Buckets.empty()) {
    w.key("b");
    writeIntegerKeyedCounts(w, s.Buckets);
  }
  if (!s.Values.empty()) {
    w.key("v");
    writeList(w, s.Values);
  }
  w.endObject();
}

template <class T>
static void writeOptional(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    writeJson(w, *v);
  } else {
    w.null();
  }
}

void writeJson(json::Writer& w, const AggregatedDownstream& d) {
  w.beginObject();
  w.key("histogram");
  writeOptional(w, d.Snapshot);
  w.field("requests", static_cast<int64_t>(d.Count));
  writeOmitEmpty(w, "dropped", d.Dropped);
  w.endObject();
}

void writeJson(json::Writer& w, const AggregatedOperation& o) {
  w.beginObject();
  w.field("id", o.Id);
  w.key("histogram");
  writeOptional(w, o.ResponseSnapshot);
  w.field("requests", static_cast<int64_t>(o.Count));
  writeOmitEmpty(w, "pageCacheHits", o.PageCacheHits);
  writeOmitEmpty(w, "pageCacheMisses", o.PageCacheMisses);
  writeOmitEmpty(w, "dropped", o.Dropped);
  w.field("avg", static_cast<int64_t>(o.Average));
  w.field("max", static_cast<int64_t>(o.Max));
  w.field("impact", static_cast<int64_t>(o.Impact));
  w.field("wt95", static_cast<int64_t>(o.Percentile95));
  w.field("errors", static_cast<int64_t>(o.ErrorCount));
  w.field("rtx", static_cast<int64_t>(o.ResponseTimeTargetExceededCount));
  w.field("mem_avg", static_cast<int64_t>(o.MemoryAvg));
  w.field("mem_max", static_cast<int64_t>(o.MemoryMax));
  w.key("downstream");
  writeSortedObject(w, o.Downstream);
  w.endObject();
}

void writeJson(json::Writer& w, const AggregatedService& s) {
  w.beginObject();
  w.field("id", s.Id);
  w.key("operations");
  writeSortedObject(w, s.Operations);
  w.key("histogram");
  writeJson(w, s.ResponseSnapshot);
  w.field("requests", static_cast<int64_t>(s.Count));
  writeOmitEmpty(w, "pageCacheHits", s.PageCacheHits);
  writeOmitEmpty(w, "pageCacheMisses", s.PageCacheMisses);
  writeOmitEmpty(w, "dropped", s.Dropped);
  w.field("errors", static_cast<int64_t>(s.ErrorCount));
  w.field("rtx", static_cast<int64_t>(s.ResponseTimeTargetExceededCount));
  w.key("errorTypes");
  writeSortedObject(w, s.ErrorMap);
  if (!s.StatusCodes.empty()) {
    w.key("statusCodes");
    writeIntegerKeyedCounts(w, s.StatusCodes);
  }
  w.key("downstream");
  writeSortedObject(w, s.Downstream);
  w.key("observations");
  writeList(w, s.ObservationChanges);
  w.key("process_groups");
  writeSortedObject(w, s.PhpProcessGroups);
  w.key("process_group");
  if (s.PrimaryProcessGroup) {
    writeJson(w, *s.PrimaryProcessGroup);
  } else {
    w.null();
  }
  w.key("error_observations");
  writeList(w, s.ErrorObservations);
  w.key("ignored_transactions");
  writeSortedObject(w, s.IgnoredTransactionsActivity);
  w.endObject();
}

void writeJson(json::Writer& w, const AggregatedMeasurements& m) {
  w.beginObject();
  w.key("services");
  writeSortedObject(w, m.Services);
  w.key("errors");
  writeSortedObject(w, m.Errors);
  w.key("vars");
  writeSortedObject(w, m.Variables);
  w.key("Deprecations");
  writeSortedObject(w, m.Deprecations);
  w.endObject();
}

}  // namespace gl
