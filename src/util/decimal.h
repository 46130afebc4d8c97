// Base-10 integers read from text, by one digit reader and three rules on
// what may stand around the digits:
//   - JSON integer tokens (readers of the trace wire format and of the
//     backend's answers): an optional minus sign (signed only), then digits
//     without a leading zero; no plus, fraction or exponent.
//   - Annotation values that carry numbers ("http.status",
//     "php.exit_status", the layer times "m.*", "error.line"): an optional
//     sign, then at least one digit, leading zeros allowed. Anything else
//     does not read as a number and callers ignore it.
// Every reader stays within 64 bits: a value that does not fit is no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gl {

[[gnu::always_inline]] inline bool isDecimalDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Reads the run of digits that begins at p (before end) into `value`.
// Returns the position after the run, or nullptr when p is no digit or the
// run does not fit 64 bits.
[[gnu::always_inline]] inline const char* readDigits(const char* p, const char* end, uint64_t& value) {
  if (p == end || !isDecimalDigit(*p)) return nullptr;
  uint64_t v = static_cast<uint64_t>(*p++ - '0');
  while (p != end && isDecimalDigit(*p)) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
      return nullptr;
    }
    ++p;
  }
  value = v;
  return p;
}

// The digits of a JSON integer without its sign: like readDigits(), but a
// run that begins with 0 must be that 0 alone.
[[gnu::always_inline]] inline const char* readJsonDigits(const char* p, const char* end, uint64_t& value) {
  if (p != end && *p == '0') {
    if (p + 1 != end && isDecimalDigit(p[1])) return nullptr;
    value = 0;
    return p + 1;
  }
  return readDigits(p, end, value);
}

// Whether a digit reader's result `at` (nullptr for no digits) ends the text
// exactly at `end`.
[[gnu::always_inline]] inline bool endsAt(const char* at, const char* end) { return at != nullptr && at == end; }

// A magnitude and its sign as an int64_t, when it fits.
inline std::optional<int64_t> signedValue(uint64_t magnitude, bool negative) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMax + negative) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A whole text that is an unsigned JSON integer up to `max`.
inline std::optional<uint64_t> parseJsonUint(std::string_view t, uint64_t max = UINT64_MAX) {
  uint64_t v = 0;
  const char* end = t.data() + t.size();
  if (!endsAt(readJsonDigits(t.data(), end, v), end) || v > max) return std::nullopt;
  return v;
}

// A whole text that is a signed JSON integer.
inline std::optional<int64_t> parseJsonInt(std::string_view t) {
  bool negative = t.starts_with('-');
  uint64_t v = 0;
  const char* end = t.data() + t.size();
  if (!endsAt(readJsonDigits(t.data() + negative, end, v), end)) return std::nullopt;
  return signedValue(v, negative);
}

// A whole text that is a decimal integer by the annotation rule.
inline std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  if (!endsAt(readDigits(s.data(), end, v), end)) return std::nullopt;
  return signedValue(v, negative);
}

// A decimal integer above 0, else 0 (times, where anything else counts as
// nothing).
inline int64_t positiveDecimal(std::string_view s) {
  auto n = parseDecimal(s);
  return n && *n > 0 ? *n : 0;
}

}  // namespace gl
