// The PHP error record: one error, exception or slow query reported inside a
// trace. Span parsing creates it on the intake side, the monitor loop takes
// ownership through the error queue, and error collection cleans,
// fingerprints and aggregates it. Only `ErrorData` reaches the backend (inside
// the error aggregates); `Error` itself is never submitted.
//
// `PreviousExceptionInfo` is also a record of the trace wire format (stack
// frames carry it); it lives here so that error trace lines and the span
// codec share one type without the error library depending on the trace one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/flat_map.h"
#include "util/json_writer.h"

namespace gl {

// The exception that an exception wraps. Written with all three keys.
struct PreviousExceptionInfo {
  std::string Type;     // "type"
  std::string Message;  // "message"
  int64_t Code = 0;     // "code"

  bool operator==(const PreviousExceptionInfo&) const = default;
};

void writeJson(json::Writer& w, const PreviousExceptionInfo& p);

}  // namespace gl

namespace gl::errors {

// One line of an error's stack trace.
struct ErrorTraceLine {
  std::string Function;                                    // "function"
  std::vector<std::string> Arguments;                      // "arguments"; null when empty (never filled)
  std::string File;                                        // "file"
  int64_t Line = 0;                                        // "line"
  std::string Code;                                        // "code"
  std::optional<PreviousExceptionInfo> PreviousException;  // "previousException", omitted when absent

  bool operator==(const ErrorTraceLine&) const = default;
};

// One sorted vector: an error's annotations (the request's, some twenty)
// are built once per error on a worker and freed on the monitor when the
// next occurrence replaces them; a node per entry cost an allocation each
// way. Gain: decode + parse of a 100-span trace with five errors 771 k ->
// 721 k instructions (bench/trace, BM_DecodeParseCorpus/2), the monitor's
// handling of its errors 25.9 k -> 21.7 k (bench/daemon,
// BM_MonitorFullTrace/0; callgrind).
using AnnotationMap = FlatMap<std::string>;

// The details of one error, submitted inside the error aggregates.
struct ErrorData {
  std::string Source;                 // "source": file:line or "Unknown"
  std::string File;                   // "file"
  int64_t Line = 0;                   // "line"
  std::string Code;                   // "code"
  std::optional<std::string> Type;    // "type"; null when absent (a slow query that did not parse)
  std::vector<ErrorTraceLine> Trace;  // "trace"; null when empty
  std::string Message;                // "message"
  AnnotationMap Annotations;          // "annotations"
  std::string Fingerprint;            // "fingerprint", omitted when empty
  std::string Level;                  // "level", omitted when empty
  int64_t TransmissionDelay = 0;      // "delay", omitted when 0
  int64_t RecordedAt = 0;             // "RecordedAt": Unix seconds of the last recording
  std::string StringTrace;            // not written: the text trace before parsing
  std::string FingerprintDetails;     // not written: extra fingerprint input

  bool operator==(const ErrorData&) const = default;
};

// One reported error as it travels from the intake side to the monitor loop.
struct Error {
  std::string ApiKey;     // "apiKey"
  std::string Operation;  // "op"
  ErrorData Error;        // "error"
  std::string Service;    // "service"
  std::string Type;       // not written: short kind name for log lines, may be empty
  int64_t Count = 0;      // "count"; below 1 counts as 1

  bool operator==(const gl::errors::Error&) const = default;
};

void writeJson(json::Writer& w, const ErrorTraceLine& line);
void writeJson(json::Writer& w, const ErrorData& data);
void writeJson(json::Writer& w, const Error& e);

}  // namespace gl::errors
