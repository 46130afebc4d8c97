// The small text helpers: case changes, trimming, splitting, joining and
// replacing.
#include "util/text.h"

#include "util/json_read.h"

namespace gl::text {

std::string toLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string toUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool equalFold(std::string_view a, std::string_view b) { return json::equalFold(a, b); }

std::string_view trimSpace(std::string_view s) { return trim(s, " \t\n\r\v\f"); }

std::string_view trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace(std::string_view s, std::string_view from, std::string_view to, int n) {
  if (from.empty() || n == 0) return std::string(s);
  std::string out;
  size_t start = 0;
  int done = 0;
  while (n < 0 || done < n) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    start = p + from.size();
    ++done;
  }
  out.append(s.substr(start));
  return out;
}

void formatValue(std::string& out, const LogCut& cut, bool) {
  std::string_view v = cut.Value;
  if (v.size() <= cut.Limit) {
    out += v;
    return;
  }
  size_t keep = cut.Limit;
  // Back off over at most three continuation bytes to the start of the
  // character that the cut would split.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(v[keep]) & 0xC0) == 0x80; ++i) --keep;
  out += v.substr(0, keep);
  out += "...[";
  out += std::to_string(v.size() - keep);
  out += " more bytes]";
}

std::string LogCut::str() const {
  std::string out;
  formatValue(out, *this, false);
  return out;
}

}  // namespace gl::text
