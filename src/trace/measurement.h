// Measurement: the summary of one request or one outgoing HTTP call that the
// aggregation counts. Built on the intake side (measurement-only traces and
// external calls) or by the monitor loop from a profile, handed to the
// monitor loop by move, never written as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/flat_map.h"

namespace gl {

struct Measurement {
  std::string ApiKey;                       // "apiKey"
  std::string Operation;                    // "op": transaction name
  int64_t OperationType = 0;                // "ot": nothing sets it
  int64_t WallTime = 0;                     // "wt": milliseconds
  int64_t Memory = 0;                       // "mem": KiB
  bool Error = false;                       // "err"
  bool ResponseTimeTargetExceeded = false;  // "rtx": set by the aggregation
  int64_t StatusCode = 0;                   // HTTP status, 0 when unknown
  std::string ErrorType;                    // filled from the profile by the monitor loop
  std::string Service;                      // "service"
  DownstreamMap Downstream;                 // "downstream": microseconds per category
  std::vector<std::string> TransactionTags;

  bool operator==(const Measurement&) const = default;
};

}  // namespace gl
