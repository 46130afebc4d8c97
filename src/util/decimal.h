// Annotation values that carry numbers ("http.status", "php.exit_status",
// the layer times "m.*", "error.line") are read as decimal integers: an
// optional sign, then at least one digit, nothing else, within 64 bits.
// Anything else does not read as a number and callers ignore it.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace gl {

inline std::optional<int64_t> parseDecimal(std::string_view s) {
  // Most values are a few plain digits: up to 18 of them cannot overflow.
  if (!s.empty() && s.size() <= 18) {
    int64_t n = 0;
    size_t i = 0;
    for (; i < s.size(); ++i) {
      unsigned digit = static_cast<unsigned char>(s[i]) - unsigned{'0'};
      if (digit > 9) break;
      n = n * 10 + digit;
    }
    if (i == s.size()) return n;
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A decimal integer above 0, else 0 (times, where anything else counts as
// nothing).
inline int64_t positiveDecimal(std::string_view s) {
  auto n = parseDecimal(s);
  return n && *n > 0 ? *n : 0;
}

}  // namespace gl
