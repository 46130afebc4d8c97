// How JSON is written: texts are escaped with a table of the bytes that
// need it, numbers in their shortest round-trip form; a number that JSON
// cannot hold (NaN, infinity) is reported to the caller.
#include "util/json_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "util/number_format.h"
#include "util/utf8.h"

namespace gl::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr auto kClass = [] {
  struct T {
    unsigned char Class[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.Class[c] = 1;
  t.Class[static_cast<unsigned char>('"')] = 1;
  t.Class[static_cast<unsigned char>('\\')] = 1;
  t.Class[static_cast<unsigned char>('<')] = 1;
  t.Class[static_cast<unsigned char>('>')] = 1;
  t.Class[static_cast<unsigned char>('&')] = 1;
  for (int c = 0x80; c < 0x100; ++c) t.Class[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0, start = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char cls = kClass.Class[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      size_t len = utf8::validSequenceLength(s.substr(i));
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.substr(start, i - start));
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(s.substr(start, i - start));
        out += "\\ufffd";
        ++i;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.substr(start, n - start));
  out += '"';
}

bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';
    return false;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  double a = std::fabs(v);
  DecimalDigits d = shortestDigits(v);
  if (a < 1e-6 || a >= 1e21) appendExponent(out, d, 1);
  else appendFixed(out, d);
  return true;
}

void Writer::key(std::string_view k) {
  comma();
  appendString(out_, k);
  out_ += ':';
  needComma_ = false;
}

void Writer::string(std::string_view v) {
  comma();
  appendString(out_, v);
  needComma_ = true;
}

void Writer::integer(int64_t v) {
  comma();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  needComma_ = true;
}

void Writer::uinteger(uint64_t v) {
  comma();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  needComma_ = true;
}

void Writer::number(double v) {
  comma();
  if (!appendNumber(out_, v)) ok_ = false;
  needComma_ = true;
}

void Writer::boolean(bool v) {
  comma();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void Writer::null() {
  comma();
  out_ += "null";
  needComma_ = true;
}

void Writer::raw(std::string_view json) {
  comma();
  out_ += json;
  needComma_ = true;
}

}  // namespace gl::json
