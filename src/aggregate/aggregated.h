// The per-interval aggregate of one application and its parts.
//
// Recording (recording.h) fills an `AggregatedMeasurements` for every request
// of the interval; error, observation and process-group collection add to it
// too. At the roll-over `prepare()` (app/payload.h) exports it once: histogram snapshots in
// run-length form, averages and the 95th percentile. It then belongs to the
// measurements payload, which writes it with writeJson().
//
// Name maps used while recording (services, transactions, error types) are
// NameMaps with std::string_view lookup, so a measurement costs no temporary
// strings; downstreams sit in small sorted vectors. The JSON writers emit
// every map in ascending key order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregate/hdr_histogram.h"
#include "env/observations.h"
#include "env/process_group.h"
#include "errors/aggregated_error.h"
#include "trace/profile.h"
#include "util/flat_map.h"
#include "util/json_writer.h"
#include "util/name_map.h"

namespace gl {

struct Measurement;


// Histogram parameters of every aggregate: 1 ms to 60 s.
inline constexpr int64_t kHistogramLowest = 1;
inline constexpr int64_t kHistogramHighest = 60000;
// Stored instead of a value the histogram rejects (and counted as dropped).
inline constexpr int64_t kDroppedValue = 60000;

// The run-length exported form of one histogram.
struct HdrSnapshot {
  int64_t LowestTrackableValue = 0;           // "ltv"
  int64_t HighestTrackableValue = 0;          // "htv"
  int64_t SignificantFigures = 0;             // "sf"
  std::vector<int64_t> Counts;                // "c", omitted when empty (never filled)
  int64_t Skipped = 0;                        // "sk", omitted when 0 (always 0)
  std::map<int64_t, int64_t> Buckets;         // "b", omitted when empty (never filled)
  std::vector<int64_t> Values;                // "v", omitted when empty

  bool operator==(const HdrSnapshot&) const = default;
};

// The histogram of every transaction: 1 significant figure (208 slots), in
// 64 bytes while it has seen few distinct slots (most transactions of an
// interval see few requests).
using TransactionHistogram = CompactHdrHistogram<kHistogramLowest, kHistogramHighest, 1>;
static_assert(sizeof(TransactionHistogram) == 64);

// The non-zero counts in slot order, each run of zero slots before one of
// them written as minus its length; trailing zeros are left out. For every
// histogram type of hdr_histogram.h.
template <class Histogram>
HdrSnapshot hdrExport(const Histogram& h) {
  HdrSnapshot s;
  s.LowestTrackableValue = h.lowestDiscernibleValue();
  s.HighestTrackableValue = h.highestTrackableValue();
  s.SignificantFigures = h.significantFigures();
  s.Values = h.runLengthCounts();
  return s;
}

struct AggregatedDownstream {
  std::optional<HdrSnapshot> Snapshot;  // "histogram"; null until exported
  int64_t Count = 0;                    // "requests"
  int64_t Dropped = 0;                  // "dropped", omitted when 0
  HdrHistogram Histogram{kHistogramLowest, kHistogramHighest, 2};

  // Records a duration in microseconds, rounded half up to milliseconds.
  void recordMicros(int64_t micros);
};

// Downstream categories are few (sql, http, cache, queue, ...): a sorted
// vector finds them faster than a hash map and is already in key order.
using DownstreamAggregates = FlatMap<AggregatedDownstream>;

// Adds every downstream time of a measurement (microseconds) to `into`.
void recordDownstreams(DownstreamAggregates& into, const DownstreamMap& times);

// One transaction of one service (tag transactions included). The fields
// that every request updates come first: in the name map's entry (which
// starts a cache line) they share the first line with the name's view, and
// the 64-byte histogram fills the second line exactly, so a request of a
// transaction with few distinct times touches two lines. The counters that
// only some requests update follow. writeJson() writes the wire order.
struct AggregatedOperation {
  int64_t Count = 0;                              // "requests"
  int64_t Impact = 0;                             // "impact": sum of wall times, ms
  int64_t Max = 0;                                // "max": ms
  int64_t MemoryMax = 0;                          // "mem_max": KB
  int64_t MemorySum = 0;                          // KB, for the average; not written
  int64_t ErrorCount = 0;                         // "errors"
  TransactionHistogram ResponseHistogram;         // not written
  int64_t ResponseTimeTargetExceededCount = 0;    // "rtx"
  int64_t Dropped = 0;                            // "dropped", omitempty
  int64_t PageCacheHits = 0;                      // "pageCacheHits", omitempty
  int64_t PageCacheMisses = 0;                    // "pageCacheMisses", omitempty
  DownstreamAggregates Downstream;                // "downstream"
  std::string Id;                                 // "id"
  std::optional<HdrSnapshot> ResponseSnapshot;    // "histogram"; only for detailed services
  int64_t Average = 0;                            // "avg": ms, set at export
  int64_t Percentile95 = 0;                       // "wt95": ms, set at export
  int64_t MemoryAvg = 0;                          // "mem_avg": KB, set at export

  // A fresh aggregate with a new random UUID.
  static AggregatedOperation create();

  void incrementHits() { PageCacheHits++; }
  void incrementMisses() { PageCacheMisses++; }

  // A request in full: histogram, counters, and the downstream times when
  // `collectDownstream` is set.
  void recordMeasurement(const Measurement& m, bool collectDownstream);
  // A request of a limited-visibility transaction: counters only.
  void recordLimitedMeasurement(const Measurement& m);
};

// One service of one application.
struct AggregatedService {
  std::string Id;                                       // "id"
  NameMap<AggregatedOperation> Operations;              // "operations"
  HdrSnapshot ResponseSnapshot;                         // "histogram", set at export
  int64_t Count = 0;                                    // "requests"
  int64_t PageCacheHits = 0;                            // "pageCacheHits", omitempty
  int64_t PageCacheMisses = 0;                          // "pageCacheMisses", omitempty
  int64_t Dropped = 0;                                  // "dropped", omitempty
  int64_t ErrorCount = 0;                               // "errors"
  int64_t ResponseTimeTargetExceededCount = 0;          // "rtx"
  NameMap<int64_t> ErrorMap;                            // "errorTypes"
  std::unordered_map<int64_t, int64_t> StatusCodes;     // "statusCodes", omitempty
  HdrHistogram ResponseHistogram{kHistogramLowest, kHistogramHighest, 2};
  DownstreamAggregates Downstream;                      // "downstream"
  std::vector<ObservationChange> ObservationChanges;    // "observations"; null when none
  std::map<std::string, PhpProcessGroupInfo, std::less<>> PhpProcessGroups;  // "process_groups"
  // "process_group"; null when none. Set only at export; behind a pointer,
  // since its runtime description is large and every service has the field.
  std::shared_ptr<const PhpProcessGroupInfo> PrimaryProcessGroup;
  std::vector<std::string> ErrorObservations;           // "error_observations"; null when none
  NameMap<bool> IgnoredTransactionsActivity;            // "ignored_transactions"
  // Not written: set once the application's SeenServices is known to hold
  // this service, so recording checks it once per interval.
  bool SeenServiceRegistered = false;

  // A fresh aggregate with a new random UUID.
  static AggregatedService create();

  void incrementHits() { PageCacheHits++; }
  void incrementMisses() { PageCacheMisses++; }

  void recordMeasurement(const Measurement& m);
  void recordIgnoredTransactionActivity(std::string_view name);
};

// The aggregate of one application and interval.
struct AggregatedMeasurements {
  NameMap<AggregatedService> Services;                                    // "services"
  std::map<std::string, errors::AggregatedError, std::less<>> Errors;     // "errors"
  std::map<std::string, std::string, std::less<>> Variables;              // "vars"
  std::map<std::string, errors::AggregatedError, std::less<>> Deprecations;  // "Deprecations"
  std::vector<Profile> Traces;  // chosen by the sampling strategy; not written

  // A new interval: only an empty "__default" service.
  static AggregatedMeasurements create();
};

// The service name of requests without one; every interval starts with it.
inline constexpr std::string_view kDefaultService = "__default";

// Export of one transaction with at least one request.
void prepareAggregatedOperation(AggregatedOperation& o, bool detailed, const AggregatedService& s);

void writeJson(json::Writer& w, const HdrSnapshot& s);
void writeJson(json::Writer& w, const AggregatedDownstream& d);
void writeJson(json::Writer& w, const AggregatedOperation& o);
void writeJson(json::Writer& w, const AggregatedService& s);
void writeJson(json::Writer& w, const AggregatedMeasurements& m);

}  // namespace gl
