// How UTF-8 is checked, decoded, encoded and repaired, byte by byte.
#include "util/utf8.h"

#include <simdjson.h>

namespace gl::utf8 {

size_t validSequenceLength(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (n == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

char32_t decode(std::string_view seq) {
  const auto* p = reinterpret_cast<const unsigned char*>(seq.data());
  switch (seq.size()) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return 0xFFFD;
}

char* put(char* p, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

void append(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(put(bytes, cp) - bytes));
}

bool isValid(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    // Copy ASCII runs quickly.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    size_t len = validSequenceLength(s.substr(i));
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return false;  // soft hyphen, Arabic letter mark, Mongolian vowel separator (format)
  if (cp >= 0x200B && cp <= 0x200F) return false;     // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;     // separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;     // invisible operators
  if (cp == 0xFEFF) return false;                     // byte order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;     // interlinear annotation
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;     // private use
  if (cp >= 0xF0000) return false;                    // supplementary private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;          // noncharacters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  return true;
}

}  // namespace gl::utf8
