// The per-application configuration that the backend sends back after every
// submission (ApplicationConfig inside a ConfigResponse). A record decoded
// from an answer starts from all-zero values (every flag false, every number
// 0, every map absent); ApplicationConfig::defaults() gives the built-in
// settings a new application starts with.
//
// Maps are shared, immutable values: std::shared_ptr<const Map>, where null
// means "absent" (missing or null in the answer) and an empty map means
// "present but empty". Once applied, a record and its maps never change, so
// the socket workers' configuration snapshot can share them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "appconfig/timestamp.h"
#include "appconfig/tracepoint_types.h"
#include "util/name_map.h"
#include "util/text_map.h"

namespace gl {

template <class V>
using IdMap = std::map<int64_t, V>;
// An immutable map that may be absent (null).
template <class M>
using SharedMap = std::shared_ptr<const M>;

// One transaction's settings (value of "ops").
struct OperationConfig {
  Timestamp LastCollected;         // "lc": when the backend last received a trace of it
  int64_t Flags = 0;               // "f": bit set, see the tests below
  int64_t ResponseTimeTarget = 0;  // "rtt": milliseconds

  bool isIgnored() const { return (Flags & 1) != 0; }
  bool isNoAggregate() const { return (Flags & 4) != 0; }
  bool isLimitedVisibility() const { return (Flags & 32) != 0; }
  // Bit 64: response-time targets are not applied to the transaction.
  bool ignoresResponseTimeTarget() const { return (Flags & 64) != 0; }

  bool operator==(const OperationConfig&) const = default;
};

// One service's settings (value of "service_config").
struct ServiceConfig {
  bool Active = false;             // "active": accepted, no behaviour
  int64_t ResponseTimeTarget = 0;  // "response_time_target": milliseconds

  bool operator==(const ServiceConfig&) const = default;
};

using OperationMap = TextMap<OperationConfig>;
using TracepointRuleMap = IdMap<TracepointRule>;
using CallbackMap = IdMap<CallbackConfig>;
using TracepointConfigMap = IdMap<TracepointConfig>;
using ServiceConfigMap = TextMap<ServiceConfig>;
using FlagMap = TextMap<bool>;
using IntMap = TextMap<int64_t>;

// A hashed index of "ops", for the lookup that recording makes for every
// request: a search of the sorted map compares long transaction names many
// times (500 listed transactions: 250 -> 361 ns per recorded measurement,
// recording_bench ConfiguredOps). It holds the map it indexes, and is used
// only while that is still the configuration's map.
struct OperationIndex {
  SharedMap<OperationMap> Source;
  NameMap<const OperationConfig*> ByName;
};

struct ApplicationConfig {
  bool Disabled = false;                        // "disabled"
  bool ErrorsEnabled = false;                   // "errors"
  bool ErrorsCodeEnabled = false;               // "errorsCode"
  bool RealtimeEnabled = false;                 // "realtime"
  bool TransactionDetailsEnabled = false;       // "tx_details"
  bool TransactionDownstreamEnabled = false;    // "tx_downstream"
  bool MemoryProfilerEnabled = false;           // "memory_profiler"
  int64_t NumKeepTraces = 0;                    // "num_keep_traces"
  int64_t NumMaxSpans = 0;                      // "num_max_spans"
  bool NoSpanSqlHttp = false;                   // "no_span_sql_http"
  bool ShellDetails = false;                    // "shell_details"
  SharedMap<OperationMap> Operations;           // "ops"
  SharedMap<OperationIndex> OperationsIndex;    // built by indexOperations()
  SharedMap<TracepointRuleMap> Tracepoints;     // "boosts"
  SharedMap<CallbackMap> Callbacks;             // "callbacks"
  SharedMap<TracepointConfigMap> TracepointsForExtension;  // built by updateConfig
  SharedMap<ServiceConfigMap> ServiceConfig;    // "service_config"
  SharedMap<IntMap> Services;                   // "services": service type per name
  SharedMap<FlagMap> InactiveServices;          // "inactive_services": keys count, not values
  SharedMap<FlagMap> Features;                  // "features"
  int64_t TracesBatch = 0;                      // "traces_batch"
  int64_t MaxNumStacktraces = 0;                // "max_num_stacktraces"
  int64_t MinSqlLongQueryTimeMs = 0;            // "min_sql_long_query_time_ms"
  bool Lockdown = false;                        // "lockdown"
  SharedMap<IntMap> FilteredVariables;          // "filtered_variables"
  SharedMap<IntMap> FilteredShellCommands;      // "filtered_shell_commands"
  int64_t SamplingStrategy = 0;                 // "sampling"
  bool DeprecationTracking = false;             // "deprecation_tracking"
  bool ExternalHttpRequestMonitoring = false;   // "external_http_request_monitoring"
  bool ExternalHttpRequestDetails = false;      // "external_http_request_details"
  int64_t TransactionTagsSupport = 0;           // "transaction_tags"
  bool TransactionTagsMonitoring = false;       // "transaction_tags_monitoring"
  bool IsFetched = false;                       // a backend answer was applied to this record

  // The built-in settings of a new application: realtime, transaction
  // details, memory profiling, lockdown with no SQL/HTTP span details, both
  // external HTTP switches on; 2 traces kept, 1510 spans, batches of 25, 5
  // stack traces, 5000 ms slow SQL; the maps "ops", "boosts", "callbacks",
  // "service_config", "inactive_services", "features" and the extension's
  // tracepoints empty, "services" and both filter maps absent.
  static ApplicationConfig defaults();

  // The transaction's settings, or null when "ops" has no entry for it.
  const OperationConfig* operation(std::string_view name) const {
    if (OperationsIndex && OperationsIndex->Source == Operations) {
      const OperationConfig* const* found = OperationsIndex->ByName.get(name);
      return found ? *found : nullptr;
    }
    return entryOf(Operations, name);
  }
  // Builds the index of "ops" when it lists enough transactions for the
  // index to pay (and drops an index of another map).
  void indexOperations();
  // The service's settings, or null.
  const gl::ServiceConfig* serviceConfig(std::string_view service) const { return entryOf(ServiceConfig, service); }
  // The feature switch; false when not listed.
  bool feature(std::string_view name) const;
  // True when the service name is a key of "inactive_services".
  bool isServiceInactive(std::string_view service) const { return entryOf(InactiveServices, service) != nullptr; }
  // True when "boosts" holds at least one rule. With conf.Debug set, first
  // logs every rule at level 3.
  bool hasTracepoints() const;

  // The value of key in an absent, empty or filled map, or null. Recording
  // asks for every request; inline, and with the empty maps of most
  // configurations answered without a search, that costs next to nothing.
  template <class M>
  static const typename M::mapped_type* entryOf(const SharedMap<M>& m, std::string_view key) {
    if (!m || m->empty()) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }
};

// The backend's answer to a measurements submission.
struct ConfigResponse {
  bool Ok = false;                             // "ok": when false only the interval counts
  int64_t Revision = 0;                        // "rev"
  int64_t RateLimit = 0;                       // "rateLimit": single-trace uploads per interval
  TextMap<ApplicationConfig> Config;           // "config": API key -> configuration
  bool Disabled = false;                       // "disabled": 15-minute interval
  std::string LowestMaintainedPhpVersion;      // "lowest_maintained_php_version"
  int64_t SubmitInterval = 0;                  // "submit_interval": seconds
};

// An empty map of the given kind, for reading absent maps.
template <class M>
const M& orEmpty(const SharedMap<M>& m) {
  static const M empty;
  return m ? *m : empty;
}

// %+v prints "&{Disabled:false ErrorsEnabled:true ...}" with every field;
// maps as map[key:value ...] in key order, absent maps as map[].
void formatValue(std::string& out, const ApplicationConfig& c, bool withNames);
void formatValue(std::string& out, const OperationConfig& c, bool withNames);
void formatValue(std::string& out, const ServiceConfig& c, bool withNames);

}  // namespace gl
