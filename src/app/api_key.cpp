#include "app/api_key.h"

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

std::string AnonymizeApiKey(std::string_view k) {
  if (isPrefixedForm(k)) return std::string(k.substr(0, 4)) + "***" + std::string(k.substr(26));
  if (k.empty()) return "API_KEY_MISSING";
  if (k.size() < 16) return "API_KEY_TO_SHORT";
  if (k.size() <= 32) return "***" + std::string(k.substr(k.size() - 6));
  return "API_KEY_TO_LONG";
}

}  // namespace gl
