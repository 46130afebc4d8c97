// Collects the keys a payload is known to carry, then anonymizes them all in
// one pass over the payload (a dry-run dump of 20,000 applications took
// minutes when the payload was rewritten once per key).
#include "transport/redact.h"

#include <set>
#include <vector>

#include "base/api_key.h"
#include "transport/headers.h"

namespace gl {
namespace {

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
  // Keys shorter than 8 characters are not valid keys; replacing them
  // everywhere would only garble the text (anonymizeApiKeysInText skips them).
  return anonymizeApiKeysInText(payload, std::vector<std::string>(keys.begin(), keys.end()));
}

}  // namespace gl
