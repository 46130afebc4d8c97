// Header names are canonicalized the way HTTP/1.1 peers print them; values
// are checked because some of them (transaction names, environments) come
// from traces, and a CR or LF in one would let a trace inject header lines.
#include "transport/headers.h"

#include <cmath>

namespace gl {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Horizontal tab and visible bytes (including UTF-8) only.
bool validValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void setField(std::vector<HeaderField>& fields, std::string name, std::string value) {
  for (auto& f : fields) {
    if (f.Name == name) {
      f.Value = std::move(value);
      return;
    }
  }
  fields.push_back({std::move(name), std::move(value)});
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<std::vector<HeaderField>> frameHeaders(std::string_view userAgent, const HttpHeaders& caller,
                                              double delaySeconds) {
  static const std::string kDelay = "Gloamery-Request-Delay";
  std::vector<HeaderField> fields;
  fields.reserve(caller.size() + 2);
  fields.push_back({"User-Agent", std::string(userAgent)});
  for (const auto& [rawName, value] : caller) {
    if (!validName(rawName)) return fail(sprintf("invalid header field name %q", rawName));
    // The value is not quoted: it may be an API key.
    if (!validValue(value)) return fail(sprintf("invalid header field value for %q", rawName));
    std::string name = canonicalHeaderName(rawName);
    if (name == kDelay) continue;  // always the computed value, written last
    setField(fields, std::move(name), value);
  }
  fields.push_back({kDelay, sprintf("%.0f", std::floor(delaySeconds))});
  return fields;
}

}  // namespace gl
