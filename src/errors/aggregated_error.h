// AggregatedError: all occurrences of one error fingerprint in one interval.
// Error collection creates it (AggregatedError::create) and overwrites its data
// with every occurrence; the measurements payload writes it under "errors"
// (or "Deprecations") of its application's interval.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "errors/error.h"
#include "util/json_writer.h"

namespace gl::errors {

struct AggregatedError {
  std::string Id;                                       // "id": random UUID
  ErrorData Error;                                      // "error": the most recent occurrence
  std::map<std::string, int64_t, std::less<>> Operations;  // "ops": occurrences per transaction
  // Misspelled on purpose: the product's records name the field so.
  int64_t Occurances = 0;                               // "num": total occurrences
  std::string Service;                                  // "service", omitted when empty

  // An empty aggregate with a fresh random UUID.
  static AggregatedError create();

  bool operator==(const AggregatedError&) const = default;
};

// Adds one occurrence: the aggregate takes the error's data (the latest
// occurrence wins) and service, counts the error's Count (at least 1) under
// its transaction and in total, and notes `now` (Unix seconds) as the time
// of the last recording.
void record(AggregatedError& aggregate, const Error& e, int64_t now);
// The same, taking the error's data instead of copying it; only the
// error's Level is left as it was, for the caller's counters.
void record(AggregatedError& aggregate, Error&& e, int64_t now);

void writeJson(json::Writer& w, const AggregatedError& e);

}  // namespace gl::errors
