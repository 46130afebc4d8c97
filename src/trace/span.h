// The records of the trace wire format: what the PHP extension sends as the
// payload of a "t2" message, one JSON array of spans. span_codec.h reads and
// writes them; span parsing turns them into a Profile (profile.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "trace/id_text.h"
#include "util/flat_map.h"
#include "util/json_writer.h"

namespace gl {

// One event inside a span.
struct SpanEvent {
  std::string Name;           // "v"
  uint64_t Timestamp = 0;     // "t": start, in the units of the span's "ts"
  uint64_t Duration = 0;      // "d": microseconds
  uint64_t MemoryStart = 0;   // "ms": bytes
  uint64_t MemoryChange = 0;  // "mc": bytes
  uint8_t Category = 0;       // "c": carried through, omitted when 0

  bool operator==(const SpanEvent&) const = default;
};

// Folded repetitions of one span.
struct SpanBatch {
  uint64_t Count = 0;     // "s": number of repetitions
  uint64_t Duration = 0;  // "d": total duration, microseconds

  bool operator==(const SpanBatch&) const = default;
};

// One stack frame.
struct Stack {
  std::string Function;                                    // "function"
  std::string Class;                                       // "class"
  std::string File;                                        // "file", omitted when empty
  int64_t Line = 0;                                        // "line", omitted when 0
  std::string Type;                                        // "type" (call type), omitted when empty
  std::optional<PreviousExceptionInfo> PreviousException;  // "previousException"

  bool operator==(const Stack&) const = default;
};

// One call-graph edge.
struct CallgraphEntry {
  int64_t Ct = 0;   // "ct": call count
  int64_t Wt = 0;   // "wt": inclusive wall time, microseconds
  int64_t Mem = 0;  // "pmu": peak memory usage, omitted when 0

  bool operator==(const CallgraphEntry&) const = default;
};

// Call graph: edge key (chosen by the extension, not interpreted) to edge.
using CallgraphMap = FlatMap<CallgraphEntry>;

// One span as received. Empty lists and maps stand for absent keys: an empty
// "a" or "data" object is the same as none.
struct TraceSpan {
  // User-provided, so that value-initialization (`TraceSpan()`, as in the
  // reader's emplace_back) initializes the members without first clearing
  // the whole record.
  TraceSpan() noexcept {}

  IdText SpanId;                      // "s"
  IdText TraceId;                     // "t"
  IdText ParentSpanId;                // "p", omitted when empty
  uint64_t Timestamp = 0;             // "ts": start, microseconds from the request start
  uint64_t Duration = 0;              // "d": microseconds
  uint64_t MemoryStart = 0;           // "ms": bytes
  uint64_t MemoryChange = 0;          // "mc": bytes
  std::string Name;                   // "n": span category
  uint32_t KnowsAboutLayerApi = 0;    // "l"
  std::vector<SpanEvent> Events;      // "e", omitted when empty
  std::optional<SpanBatch> Batching;  // "b", omitted when absent
  std::vector<gl::Stack> Stack;       // "stack", omitted when empty
  CallgraphMap Callgraph;             // "data", omitted when empty
  uint32_t ErrorCount = 0;            // "ec", omitted when 0
  StringMap Annotations;              // "a", omitted when empty

  bool operator==(const TraceSpan&) const = default;
};

// Writers of the nested records, shared by the span-list writer and the
// submitted trace (same keys in both).
void writeJson(json::Writer& w, const SpanEvent& e);
void writeJson(json::Writer& w, const SpanBatch& b);
void writeJson(json::Writer& w, const Stack& s);
void writeJson(json::Writer& w, const CallgraphEntry& c);

// The whole payload, in array order; the first span is the request's root.
using TraceSpanList = std::vector<TraceSpan>;

}  // namespace gl
