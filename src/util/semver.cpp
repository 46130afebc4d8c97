// How loose versions are read and compared: numbers first, then the
// pre-release identifiers by the semantic-versioning rules.
#include "util/semver.h"

#include <charconv>

#include "util/text.h"

namespace gl {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads the decimal number at the front of `s` into `out`; false when there
// is none or it does not fit.
bool readNumber(std::string_view& s, uint64_t& out) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc()) return false;
  s.remove_prefix(n);
  return true;
}

// Non-empty identifiers of [0-9A-Za-z-] separated by single dots.
bool isIdentifierList(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view part : text::split(s, ".")) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!isIdentifierChar(c)) return false;
    }
  }
  return true;
}

bool isNumeric(std::string_view id) {
  for (char c : id) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Numeric identifiers by value (of any length), without converting them.
std::strong_ordering compareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering comparePreRelease(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // a release sorts above its pre-releases
  auto as = text::split(a, ".");
  auto bs = text::split(b, ".");
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = isNumeric(as[i]), bn = isNumeric(bs[i]);
    std::strong_ordering c = an && bn ? compareNumeric(as[i], bs[i])
                             : an != bn ? (bn <=> an)  // numbers below words
                                        : as[i].compare(bs[i]) <=> 0;
    if (c != 0) return c;
  }
  return as.size() <=> bs.size();
}

}  // namespace

std::optional<SemVersion> SemVersion::parse(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  SemVersion v;
  if (!readNumber(s, v.major_)) return std::nullopt;
  for (uint64_t* part : {&v.minor_, &v.patch_}) {
    if (s.empty() || s.front() != '.') break;
    s.remove_prefix(1);
    if (!readNumber(s, *part)) return std::nullopt;
  }
  std::string_view build;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (!isIdentifierList(build)) return std::nullopt;
  }
  // The pre-release may follow the numbers directly ("8.3.0RC1").
  if (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  if (!s.empty()) {
    if (!isIdentifierList(s)) return std::nullopt;
    v.preRelease_ = std::string(s);
  }
  return v;
}

std::string SemVersion::str() const {
  std::string out = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!preRelease_.empty()) out += "-" + preRelease_;
  return out;
}

std::strong_ordering SemVersion::operator<=>(const SemVersion& o) const {
  if (auto c = major_ <=> o.major_; c != 0) return c;
  if (auto c = minor_ <=> o.minor_; c != 0) return c;
  if (auto c = patch_ <=> o.patch_; c != 0) return c;
  return comparePreRelease(preRelease_, o.preRelease_);
}

}  // namespace gl
