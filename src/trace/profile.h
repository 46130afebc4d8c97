// Profile: one decoded trace, the result of span parsing (span_parser.h).
// The monitor loop takes ownership through the profile queue, records it as a
// measurement and may keep it; writeJson() gives the trace as it is submitted
// to the backend (keys in declaration order, map keys ascending, "<", ">" and
// "&" escaped, bad UTF-8 as U+FFFD).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/observations.h"
#include "env/process_group.h"
#include "trace/span.h"
#include "trace/time_list.h"
#include "util/flat_map.h"
#include "util/json_writer.h"

namespace gl {

// One converted span.
struct Span {
  // User-provided, so that value-initialization (span parsing builds spans
  // with emplace_back()) initializes the members without first clearing
  // the whole record.
  Span() noexcept {}

  std::string Name;                      // "n": category after conversion; "app" for the root
  TimeList Starts;                       // "b": start times, microseconds
  TimeList Stops;                        // "e": stop times, microseconds
  std::optional<StringMap> Annotations;  // "a"; null when there is no map
  uint64_t Index = 0;                    // "i": position in the received list
  std::string SpanId;                    // "spanId", omitted when empty (http spans only)
  std::string TraceId;                   // "t", always written (always empty)
  IdText ParentSpanId;                   // not written
  uint64_t MemoryStart = 0;              // "ms", omitted when 0
  uint64_t MemoryChange = 0;             // "mc", omitted when 0
  uint32_t ErrorCount = 0;               // "ec", omitted when 0
  std::vector<gl::Stack> Stack;          // "stack", omitted when empty
  std::vector<SpanEvent> Events;         // "ev", omitted when empty
  std::optional<SpanBatch> Batching;     // "bt"; null when absent

  bool operator==(const Span&) const = default;
};

// One trace.
struct Profile {
  std::string UUID;                               // "uid", omitted when empty
  std::string ApiKey;                             // "apiKey"
  std::string Operation;                          // "op": transaction name
  CallgraphMap Callgraph;                         // "data"
  std::string Server;                             // "server": set by the monitor loop
  std::string Environment;                        // "env": set by the monitor loop
  int64_t WallTime = 0;                           // "wt": microseconds here; the monitor loop makes it milliseconds
  int64_t Memory = 0;                             // "mem": KiB
  bool Error = false;                             // "err"
  int64_t StatusCode = 0;                         // "status_code", omitted when 0
  std::string ErrorType;                          // "errType", omitted when empty
  std::string Service;                            // "service"
  std::vector<Span> Spans;                        // "spans"
  StringMap Variables;                            // "vars", omitted when empty
  int64_t OperationType = 0;                      // "ot", omitted when 0
  std::string CorrelationId;                      // "cid", omitted when empty
  std::string TraceId;                            // "traceId"
  uint64_t ParentTraceId = 0;                     // "pid", omitted when 0
  std::string ParentSpanId;                       // "parentSpanId", omitted when empty
  uint64_t RootTraceId = 0;                       // "rid", omitted when 0
  bool AlwaysKeep = false;                        // not written: developer-triggered traces
  DownstreamMap Downstream;                       // not written: microseconds per downstream category
  std::shared_ptr<const PhpProcessGroup> ProcessGroup;  // not written; null without a PHP version
  std::vector<ObservationResult> Observations;    // not written
  std::vector<std::string> TransactionTags;       // "transactionTags", always written
  // "Metrics" is always written as null: no metrics sink is ever attached.
  bool ParsedCanary = false;                              // "ParsedCanary", always written
  std::chrono::system_clock::time_point LastCollected{};  // not written; sampling sets it
};

void writeJson(json::Writer& w, const Span& s);
void writeJson(json::Writer& w, const Profile& p);

// The profile as the JSON text of a submitted trace.
std::string toJson(const Profile& p);

// One summary line of a profile, written only in debug mode (whatever the
// verbosity): "<word> log profile (spans ..., op ...)". Words in use:
// "received", "accepted", "summarize", "discarded".
void debugLogProfile(std::string_view word, const Profile& p);

}  // namespace gl
