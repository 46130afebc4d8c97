// Conversion of the spans below the root, by their received name (the span
// category). Span parsing calls convertSpan() for every span not named
// "php"; the converter sets the converted span's Name and Annotations, may
// add errors, measurements (outgoing calls) and observations to the trace
// being built, and says whether the span is kept.
//
// Category-specific converters plug into the dispatch table in
// span_categories.cpp. A name without a converter keeps its name and takes
// the received annotation map over unchanged, so new span kinds of the
// extension pass through to the backend.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "appconfig/small_map.h"
#include "errors/error.h"
#include "trace/measurement.h"
#include "trace/profile.h"
#include "trace/span.h"

namespace gl {

// What a converter sees of the trace being built and may add to. The root
// span is always converted first, so the profile's ApiKey, Service and
// Operation are set; `Config` is the application configuration found for
// the root span.
struct SpanContext {
  Profile& Trace;
  const ApplicationConfigSmall* Config;
  std::vector<std::unique_ptr<errors::Error>>& Errors;
  std::vector<std::unique_ptr<Measurement>>& Measurements;
};

// Converts `received` into `span` (whose Index, times and memory fields are
// already set). `received` is complete during the call; a converter may
// take its annotation map. Afterwards span parsing moves the received
// stack and events into kept spans. Returns whether the span is kept.
bool convertSpan(SpanContext& ctx, TraceSpan& received, Span& span);

// The downstream category of a converted span name, or empty when the span
// does not count as downstream time.
std::string_view downstreamCategory(std::string_view spanName);

}  // namespace gl
