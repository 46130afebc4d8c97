// Slow queries as errors, and PHP's error levels by name.
//
// The extension marks a query it considers slow with "sql.slow". For such
// a span slowSqlError builds an error of level "slowsql": its message is
// the anonymized statement (or "unknown" when it does not parse; the raw
// query never becomes part of the error), its type the statement kind and
// tables ("SELECT users, orders"), its fingerprint input the columns, its
// location and trace the span's stack frames, and its annotation
// "duration" the span's duration in microseconds, which error intake
// compares with the application's slow-query threshold.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "trace/profile.h"
#include "trace/span.h"

namespace gl {

// The error of a slow query, or null when the span is not marked slow.
// `sqlQuery` is the query text chosen for the span's category.
std::unique_ptr<errors::Error> slowSqlError(const Profile& profile, std::string_view sqlQuery, const TraceSpan& span);

// "warning" (2, 512), "notice" (8, 1024), "deprecated" (8192, 16384), else
// "error" (also for a text that is not a decimal integer).
std::string_view errorLevel(std::string_view level);

// One error trace line per stack frame, in frame order: the function as
// "Class::function" (or alone), file and line, and with
// `withPreviousException` the exception the frame's exception wraps.
std::vector<errors::ErrorTraceLine> traceOfFrames(const std::vector<Stack>& frames, bool withPreviousException);

}  // namespace gl
