// Shortest round-trip decimal digits of a double and the two layouts the
// daemon writes them in: the JSON form and the %v log form.
#pragma once

#include <string>

namespace gl {

// value = (negative ? -1 : 1) × 0.d1d2d3… × 10^point; digits has no leading
// or trailing zeros. Only for finite, non-zero values.
struct DecimalDigits {
  bool Negative = false;
  std::string Digits;
  int Point = 0;
};
DecimalDigits shortestDigits(double v);

// Fixed layout of the digits (no exponent).
void appendFixed(std::string& out, const DecimalDigits& d);
// Exponent layout: d[.ddd]e±XX with at least `minExpDigits` exponent digits.
void appendExponent(std::string& out, const DecimalDigits& d, int minExpDigits);

}  // namespace gl
