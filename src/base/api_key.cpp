// How API keys are shortened for log lines, alone or wherever a known key
// or a key of the product's prefixed form stands in a text.
#include "base/api_key.h"

#include <utility>

#include "util/multi_replace.h"

namespace gl {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isPrefixedForm(std::string_view k) {
  if (k.size() != 32 || !k.starts_with(kApiKeyPrefix)) return false;
  if (k[3] < 'A' || k[3] > 'Z') return false;
  for (size_t i = 4; i < 26; ++i)
    if (!isAlnum(k[i])) return false;
  for (size_t i = 26; i < 32; ++i)
    if (!isLowerHex(k[i])) return false;
  return true;
}

}  // namespace

std::string anonymizeApiKey(std::string_view k) {
  if (isPrefixedForm(k)) return std::string(k.substr(0, 4)) + "***" + std::string(k.substr(26));
  if (k.empty()) return "API_KEY_MISSING";
  // "TO_SHORT"/"TO_LONG" are the wire's spellings; the backend and log
  // watchers expect them.
  if (k.size() < 16) return "API_KEY_TO_SHORT";
  if (k.size() <= 32) return "***" + std::string(k.substr(k.size() - 6));
  return "API_KEY_TO_LONG";
}

std::string anonymizeApiKeysInText(std::string_view text, const std::vector<std::string>& knownKeys) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(knownKeys.size());
  for (const auto& k : knownKeys)
    if (k.size() >= 8) pairs.emplace_back(k, anonymizeApiKey(k));
  // One pass for all known keys, whatever their number.
  const std::string out = MultiReplacer(std::move(pairs)).apply(text);

  std::string result;
  result.reserve(out.size());
  size_t i = 0;
  while (i < out.size()) {
    size_t at = out.find(kApiKeyPrefix, i);
    if (at == std::string::npos) break;
    std::string_view candidate = std::string_view(out).substr(at, 32);
    bool standsAlone = (at == 0 || !isAlnum(out[at - 1])) && (at + 32 >= out.size() || !isAlnum(out[at + 32]));
    if (standsAlone && isPrefixedForm(candidate)) {
      result.append(out, i, at - i);
      result += anonymizeApiKey(candidate);
      i = at + 32;
    } else {
      result.append(out, i, at + 1 - i);
      i = at + 1;
    }
  }
  result.append(out, i, std::string::npos);
  return result;
}

}  // namespace gl
