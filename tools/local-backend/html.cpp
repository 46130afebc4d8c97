// Escaping and the markup builder of the console's pages.
#include "html.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace gl::console {
namespace {

// Turns texts and numbers into what the pages print. Escaping for HTML and for JSON shares one
// walk over the input, which passes on valid UTF-8 sequences and replaces bad bytes, so both
// outputs are valid UTF-8 whatever came in. The Html builder appends to a single string and
// escapes attribute values and text on the way; markup() is the exception and copies its argument
// as it is. The format functions shorten counts, sizes, times and keys for reading, so their
// results are not meant to be parsed back.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The top bits of the first byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and 11110xxx is 4. A continuation byte (10xxxxxx) cannot start a sequence and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    unsigned char c1 = byte(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    unsigned char c1 = byte(i + 1);
    // Below F0 90 the character would fit in three bytes; from F4 90 on it would lie beyond
    // U+10FFFF, the last code point.
    if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;
  }
  return n;
}

// Walks `s` as UTF-8: each valid sequence goes to `each`, each invalid byte
// becomes U+FFFD.
template <class Each>
void forEachCharacter(std::string& out, std::string_view s, Each each) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += kReplacement;
      // Skips one byte only, so valid characters right after a broken sequence survive: E2
      // followed by "A" becomes U+FFFD and "A".
      i++;
      continue;
    }
    each(s.substr(i, n));
    i += n;
  }
}

std::string printed(const char* fmt, auto... args) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  forEachCharacter(out, s, [&](std::string_view ch) {
    if (ch.size() > 1) {
      out += ch;
      return;
    }
    char c = ch[0];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n': out += c; break;
      default:
        // Control characters other than tab and newline are replaced, carriage return included,
        // because HTML has no valid way to write most of them.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += kReplacement;
        } else {
          out += c;
        }
    }
  });
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s);
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  forEachCharacter(out, s, [&](std::string_view ch) {
    if (ch.size() > 1) {
      out += ch;
      return;
    }
    unsigned char c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
          out += printed("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  });
  out += '"';
}

Html& Html::open(const char* tag, Attrs attrs) {
  out_ += '<';
  out_ += tag;
  for (const auto& [name, value] : attrs) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    appendEscaped(out_, value);
    out_ += '"';
  }
  out_ += '>';
  return *this;
}

Html& Html::close(const char* tag) {
  out_ += "</";
  out_ += tag;
  out_ += '>';
  return *this;
}

Html& Html::empty(const char* tag, Attrs attrs) {
  open(tag, attrs);
  // open() has just written the final ">", so inserting before the last character turns it into
  // "/>".
  out_.insert(out_.size() - 1, "/");
  return *this;
}

Html& Html::text(std::string_view s) {
  appendEscaped(out_, s);
  return *this;
}

Html& Html::element(const char* tag, std::string_view s, Attrs attrs) {
  open(tag, attrs);
  text(s);
  return close(tag);
}

Html& Html::markup(std::string_view ownMarkup) {
  out_ += ownMarkup;
  return *this;
}

std::string formatCount(int64_t n) {
  // Negating the lowest int64_t would overflow, so 1 is added before the negation and again
  // afterwards as unsigned.
  std::string digits = std::to_string(n < 0 ? -(n + 1) + uint64_t{1} : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // Sets a space wherever a multiple of three digits remains: 1234567 has 6 left at index 1 and
    // 3 at index 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\xE2\x80\x89";  // thin space
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string formatBytes(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  // Steps are powers of 1000, so 1536 becomes "1.54 kB"; beyond TB the number just grows.
  while (std::fabs(bytes) >= 1000 && u < 4) {
    bytes /= 1000;
    u++;
  }
  if (u == 0) return printed("%.0f B", bytes);
  return printed(std::fabs(bytes) < 10 ? "%.2f %s" : std::fabs(bytes) < 100 ? "%.1f %s" : "%.0f %s", bytes, units[u]);
}

std::string formatMs(int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  double s = static_cast<double>(ms) / 1000;
  return printed(s < 10 ? "%.2f s" : s < 100 ? "%.1f s" : "%.0f s", s);
}

std::string formatMicros(int64_t us) {
  if (us < 1000) return std::to_string(us) + " \xC2\xB5s";
  double ms = static_cast<double>(us) / 1000;
  if (ms < 1000) return printed(ms < 10 ? "%.2f ms" : ms < 100 ? "%.1f ms" : "%.0f ms", ms);
  double s = ms / 1000;
  return printed(s < 10 ? "%.2f s" : s < 100 ? "%.1f s" : "%.0f s", s);
}

std::string formatPercent(double share) {
  // A share computed as 0/0 is NaN and is shown as "0 %", like zero and negative shares.
  if (!std::isfinite(share) || share <= 0) return "0 %";
  double p = share * 100;
  return printed(p < 1 ? "%.1f %%" : "%.0f %%", p);
}

std::string formatClock(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm;
  char buf[32] = "?";
  // Uses the time zone of the process; if the conversion fails, buf keeps its "?".
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string formatDateTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm;
  char buf[48] = "?";
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string shortKey(std::string_view key) {
  // Up to 10 characters, the 4 leading and 6 trailing ones would cover the whole key, so it is
  // returned unchanged. "abcdefghijkl" becomes "abcd***ghijkl".
  if (key.size() <= 10) return std::string(key);
  return std::string(key.substr(0, 4)) + "***" + std::string(key.substr(key.size() - 6));
}

}  // namespace gl::console
