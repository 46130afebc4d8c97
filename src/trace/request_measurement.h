// Measurements of whole requests summarised from the root span alone (the
// message carries no full trace), and the transaction tags shared with the
// profile path.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "appconfig/small_map.h"
#include "trace/annotations.h"
#include "trace/measurement.h"
#include "trace/span.h"
#include "trace/span_codec.h"
#include "util/error.h"

namespace gl {

// The request's measurement from its root span: API key, service,
// operation, wall time (ms, rounded half up), memory (KiB), status and error
// flag, downstream times (totals before details) and transaction tags. Fails
// with "Root span has no annotations" when the span has none.
Result<std::unique_ptr<Measurement>> parseTraceV2AsMeasurement(const ApplicationSmallMap& appSmallMap,
                                                               const TraceSpan& rootSpan);

// The same from the root span's annotations given one by one in arrival
// order (repeated keys included) instead of as its map, for a measurement
// read straight from the payload's text. Returns null when the result
// could differ from the map's: when there are no annotations, or when a key
// that is no field's exact key might match one ignoring case; the caller
// then builds the map and uses parseTraceV2AsMeasurement().
std::unique_ptr<Measurement> measurementFromAnnotations(const ApplicationSmallMap& appSmallMap,
                                                        const TraceSpan& rootSpan,
                                                        std::span<const AnnotationView> annotations);

// Tags from "gl.tags" by the application's support level (0 none at all,
// 1 the known tags only, 2 every piece), plus "crawler" when the user agent
// is a known crawler's and no tag says so already.
std::vector<std::string> extractTransactionTags(const ApplicationConfigSmall& config,
                                                const PhpAnnotations& annotations);

}  // namespace gl
