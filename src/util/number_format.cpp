// How doubles are written: the shortest digits that read back the same
// (from fmt), laid out in fixed or exponent form.
#include "util/number_format.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace gl {

DecimalDigits shortestDigits(double v) {
  DecimalDigits d;
  std::string s = fmt::format("{}", v);  // shortest round-trip form
  std::string_view body(s);
  if (!body.empty() && body[0] == '-') {
    d.Negative = true;
    body.remove_prefix(1);
  }
  int exp10 = 0;
  size_t epos = body.find_first_of("eE");
  std::string_view mant = body.substr(0, epos);
  if (epos != std::string_view::npos) exp10 = std::atoi(std::string(body.substr(epos + 1)).c_str());
  size_t dot = mant.find('.');
  std::string_view intPart = mant.substr(0, dot);
  std::string_view fracPart = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  d.Digits.append(intPart);
  d.Digits.append(fracPart);
  d.Point = static_cast<int>(intPart.size()) + exp10;
  size_t lead = d.Digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.Digits.assign(1, '0');
    d.Point = 1;
    return d;
  }
  // Each leading zero dropped moves the point one place left: 0.05 arrives as "005" with Point 1
  // and ends as "5" with Point -1.
  d.Point -= static_cast<int>(lead);
  d.Digits.erase(0, lead);
  while (d.Digits.size() > 1 && d.Digits.back() == '0') d.Digits.pop_back();
  return d;
}

void appendFixed(std::string& out, const DecimalDigits& d) {
  if (d.Negative) out += '-';
  const int n = static_cast<int>(d.Digits.size());
  if (d.Point <= 0) {
    out += "0.";
    out.append(-d.Point, '0');
    out += d.Digits;
  } else if (d.Point >= n) {
    out += d.Digits;
    // Zeros fill the gap up to the point: "12" with Point 4 gives 1200.
    out.append(d.Point - n, '0');
  } else {
    out.append(d.Digits, 0, d.Point);
    out += '.';
    out.append(d.Digits, d.Point);
  }
}

void appendExponent(std::string& out, const DecimalDigits& d, int minExpDigits) {
  if (d.Negative) out += '-';
  out += d.Digits[0];
  if (d.Digits.size() > 1) {
    out += '.';
    out.append(d.Digits, 1);
  }
  // One digit stands before the dot here but none in Point's scale, hence the 1: Point 4 gives
  // e+03.
  int x = d.Point - 1;
  out += 'e';
  out += x < 0 ? '-' : '+';
  std::string e = std::to_string(x < 0 ? -x : x);
  if (static_cast<int>(e.size()) < minExpDigits) out.append(minExpDigits - e.size(), '0');
  out += e;
}

}  // namespace gl
