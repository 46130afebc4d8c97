// Tracepoint records. The backend sends tracepoint rules ("boosts") and
// callbacks inside each application's configuration; the configuration
// update turns every rule into a TracepointConfig, and the socket workers
// serve those and the callbacks to the PHP extension.
//
//   configuration answer --readTracepointRule/readCallbackConfig--> records
//   TracepointRule --updateConfig--> TracepointConfig --writeJson--> extension
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "appconfig/timestamp.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace gl {

// One tracepoint rule of the configuration (value of "boosts", keyed by id).
struct TracepointRule {
  std::string Transaction;                                     // "transaction": exact name
  Timestamp UntilDate;                                         // "until_date": zero never matches
  int64_t UntilCount = 0;                                      // "until_count": < 1 means no limit
  std::map<std::string, std::string, std::less<>> Annotations; // "annotations": key -> glob
  int64_t ThresholdMs = 0;                                     // "threshold_ms"
  int64_t ThresholdMemoryMb = 0;                               // "threshold_memory_mb"
  std::string ReferenceId;                                     // "reference_id"
  bool EnableCallgraph = false;                                // "enable_callgraph"
  Timestamp CallgraphUntil;                                    // "callgraph_until": zero = unset
  std::map<int64_t, std::string> TransactionTags;              // "transaction_tags"

  bool operator==(const TracepointRule&) const = default;
};

// What the extension receives for one rule.
struct TracepointConfig {
  // Misspelled on purpose: %+v log lines print the field's name exactly so.
  std::string Transacation;      // "transaction"
  bool EnableCallgraph = false;  // "callgraph"
  int64_t SampleRate = 100;      // "sample_rate"
  std::string ReferenceId;       // "ref": always written, empty when the rule has none

  bool operator==(const TracepointConfig&) const = default;
};

// A callback for the extension (value of "callbacks", keyed by id).
struct CallbackConfig {
  std::string Class;     // "c", left out when empty
  std::string Function;  // "fn"

  bool operator==(const CallbackConfig&) const = default;
};

// How many traces with a call graph were submitted per rule reference id.
using CallgraphCounts = std::map<std::string, int64_t, std::less<>>;

// Whether the extension shall collect call graphs for `rule`: never without
// "enable_callgraph"; with "callgraph_until" exactly while `now` is before
// it; otherwise until one trace with a call graph has been submitted under
// the rule's reference id.
bool shouldCollectCallgraphsForTracepoint(const TracepointRule& rule, const CallgraphCounts& collectedByRef,
                                          std::chrono::system_clock::time_point now);

// Readers of the configuration answer: keys without regard to case, unknown
// keys ignored, null leaves a field as it is, a value of the wrong kind is
// an error.
Status readTracepointRule(simdjson::ondemand::value v, TracepointRule& out);
Status readCallbackConfig(simdjson::ondemand::value v, CallbackConfig& out);

void writeJson(json::Writer& w, const TracepointConfig& c);
void writeJson(json::Writer& w, const CallbackConfig& c);

// %+v forms for the configuration log lines.
void formatValue(std::string& out, const TracepointRule& r, bool withNames);
void formatValue(std::string& out, const CallbackConfig& c, bool withNames);
void formatValue(std::string& out, const TracepointConfig& c, bool withNames);

}  // namespace gl
