// Span parsing: one decoded span list -> at most one Profile, PHP errors and
// slow queries (errors::Error), external-call measurements and, when the
// message is a measurement only, the request's Measurement.
//
//   spans --root span rules--> profile header (service, operation, status, ...)
//         --convertSpan()----> converted spans, errors, measurements
//         --downstream-------> per-category downstream times
//         --decision---------> profile, or a measurement of the request
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appconfig/small_map.h"
#include "errors/error.h"
#include "trace/measurement.h"
#include "trace/profile.h"
#include "trace/span.h"
#include "trace/span_codec.h"
#include "util/error.h"

namespace gl {

struct ParsedTrace {
  std::unique_ptr<Profile> Trace;                        // null when none
  std::vector<std::unique_ptr<errors::Error>> Errors;      // never holds null
  std::vector<std::unique_ptr<Measurement>> Measurements;  // never holds null
  std::optional<Error> Failure;                              // set when the list is no usable trace
};

// Parses a decoded span list. The list is consumed: annotation maps, stacks
// and events move into the profile. `appSmallMap` is only read.
ParsedTrace parseTraceV2(TraceSpanList&& spans, const ApplicationSmallMap& appSmallMap);

// decodeSpanList() and parseTraceV2() in one, with the same results; the
// decoding error, if any, is the error of the result. A payload that is a
// lone root span summarised as a measurement (the most frequent message) is
// read without building the span's annotation map.
// With PayloadEnd::kEnvelope the text is the payload followed by its
// envelope's end (see decodeSpanList).
Result<ParsedTrace> decodeAndParseTraceV2(std::string_view payload, const ApplicationSmallMap& appSmallMap,
                                          PayloadEnd end = PayloadEnd::kText);
// The same for a payload read in place (see decodeSpanListInPlace).
Result<ParsedTrace> decodeAndParseTraceV2InPlace(std::span<char> room, size_t size,
                                                 const ApplicationSmallMap& appSmallMap, PayloadEnd end);

// The span list in a readable form that names every field, with every
// "gl.key" annotation anonymized (the verbosity-4 "trace payload" line).
std::string formatSpanListForLog(const TraceSpanList& spans);

}  // namespace gl
