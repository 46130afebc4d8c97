// How a byte size is written: below 10 units with one decimal, above in
// whole units of the largest fitting decimal prefix.
#include "util/byte_size.h"

#include <fmt/format.h>

namespace gl {

std::string formatByteSize(int64_t bytes) {
  if (bytes < 10) return fmt::format("{} B", bytes < 0 ? 0 : bytes);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  const auto size = static_cast<uint64_t>(bytes);
  int e = 0;
  uint64_t scale = 1;
  while (size / scale >= 1000) {
    scale *= 1000;
    ++e;
  }
  // Tenths of the unit, rounded half up, in integers: exact for every
  // int64 (size * 10 could overflow, so the remainder is scaled instead).
  const uint64_t whole = size / scale;
  const uint64_t rest = size % scale;
  const uint64_t tenths = whole * 10 + (rest * 10 + scale / 2) / scale;
  if (tenths < 100) return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[e]);
  return fmt::format("{} {}", (tenths + 5) / 10, kUnits[e]);
}

}  // namespace gl
