// Collects the keys a payload is known to carry, then replaces each one,
// longest first so that no key is left half-replaced inside a longer one.
#include "transport/redact.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/api_key.h"
#include "transport/headers.h"
#include "util/text.h"

namespace gl {
namespace {

// Keys shorter than this are not valid keys; replacing them everywhere
// would only garble the text.
constexpr size_t kMinKeyLength = 8;

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "glm", a type letter, 22 letters or digits, 6 lower-case hex digits.
bool isPrefixedKeyAt(std::string_view s, size_t i) {
  constexpr size_t kLen = 3 + 1 + 22 + 6;
  if (i + kLen > s.size() || s.substr(i, 3) != kApiKeyPrefix) return false;
  if (s[i + 3] < 'A' || s[i + 3] > 'Z') return false;
  for (size_t k = i + 4; k < i + 26; ++k) {
    if (!isAlnum(s[k])) return false;
  }
  for (size_t k = i + 26; k < i + kLen; ++k) {
    if (!isLowerHex(s[k])) return false;
  }
  bool startsWord = i == 0 || !isAlnum(s[i - 1]);
  bool endsWord = i + kLen == s.size() || !isAlnum(s[i + kLen]);
  return startsWord && endsWord;
}

void collectPrefixedKeys(std::string_view s, std::set<std::string>& keys) {
  for (size_t i = s.find(kApiKeyPrefix); i != std::string_view::npos; i = s.find(kApiKeyPrefix, i + 1)) {
    if (isPrefixedKeyAt(s, i)) keys.insert(std::string(s.substr(i, 32)));
  }
}

// Names of the multipart fields, unescaped.
void collectFieldNames(std::string_view s, std::set<std::string>& keys) {
  static constexpr std::string_view kMarker = "Content-Disposition: form-data; name=\"";
  for (size_t i = s.find(kMarker); i != std::string_view::npos; i = s.find(kMarker, i + 1)) {
    std::string name;
    for (size_t k = i + kMarker.size(); k < s.size() && s[k] != '"' && s[k] != '\r'; ++k) {
      if (s[k] == '\\' && k + 1 < s.size()) ++k;
      name += s[k];
    }
    if (name != "metadata") keys.insert(std::move(name));
  }
}

}  // namespace

std::string redactApiKeys(std::string_view payload, const HttpHeaders& headers) {
  std::set<std::string> keys;
  for (const auto& [name, value] : headers) {
    if (canonicalHeaderName(name) == "X-Profiler-Key") keys.insert(value);
  }
  collectFieldNames(payload, keys);
  collectPrefixedKeys(payload, keys);

  std::vector<std::string> ordered;
  for (const auto& k : keys) {
    if (k.size() >= kMinKeyLength) ordered.push_back(k);
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(payload);
  for (const auto& k : ordered) out = text::replace(out, k, anonymizeApiKey(k));
  return out;
}

}  // namespace gl
