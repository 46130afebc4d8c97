// Markup for the console's pages, built so that outside data can only ever
// be text: tag and attribute names are literals of the page code, every
// text and attribute value goes through escape(), which also turns bytes
// that are not UTF-8 (and control characters) into U+FFFD. A trace title
// such as "<script>" therefore shows as those characters and never runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace gl::console {

// `s` as HTML text or attribute value: & < > " ' as character references,
// invalid UTF-8 and control characters other than tab and line feed as
// U+FFFD.
void appendEscaped(std::string& out, std::string_view s);
std::string escape(std::string_view s);

// `s` as a JSON string literal (quotes included), invalid UTF-8 as U+FFFD;
// "<", ">" and "&" as \u escapes so the text is safe wherever it lands.
void appendJsonString(std::string& out, std::string_view s);

using Attrs = std::initializer_list<std::pair<const char*, std::string_view>>;

class Html {
 public:
  // <tag attr="value" ...>; values are escaped.
  Html& open(const char* tag, Attrs attrs = {});
  Html& close(const char* tag);
  // <tag attrs/> for SVG shapes and <br>.
  Html& empty(const char* tag, Attrs attrs = {});
  // Escaped text.
  Html& text(std::string_view s);
  // <tag attrs>text</tag>.
  Html& element(const char* tag, std::string_view s, Attrs attrs = {});
  // Markup written by the page code itself (never outside data).
  Html& markup(std::string_view ownMarkup);

  std::string& str() { return out_; }

 private:
  std::string out_;
};

// Figures as the pages show them.
std::string formatCount(int64_t n);  // 12 345
std::string formatBytes(double bytes);  // 12.3 kB (decimal units)
std::string formatMs(int64_t ms);  // 850 ms, 1.24 s
std::string formatMicros(int64_t us);  // 850 µs, 12.3 ms, 1.24 s
std::string formatPercent(double share);  // share 0..1 -> "12 %", "0.4 %"
std::string formatClock(int64_t unixSeconds);  // local 14:03:07
std::string formatDateTime(int64_t unixSeconds);  // local 2024-05-01 14:03:07
// An API key as the daemon's own log shows it: first 4, "***", last 6.
std::string shortKey(std::string_view key);

}  // namespace gl::console
