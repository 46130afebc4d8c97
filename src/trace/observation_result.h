// The outcome of one environment check. Span parsing produces these for
// Shopware spans; the monitor loop records them in the service's
// observation circuits.
#pragma once

#include <cstdint>
#include <string>

namespace gl {

// -1 nothing recorded yet (a new circuit only), 0 the condition is absent,
// 1 present, 2 present and counted as an error observation.
using ObservationState = int32_t;

struct ObservationResult {
  std::string Type;  // the observation type
  ObservationState State = 0;
  std::string Value;  // may be empty

  bool operator==(const ObservationResult&) const = default;
};

}  // namespace gl
