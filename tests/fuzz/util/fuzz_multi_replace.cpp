// MultiReplacer and the API-key anonymizing built on it, over texts and keys
// an attacker on the host controls (service names, keys, payloads). The
// input is needles, one a line, up to an empty line, then the text; the
// replacer must give what a plain leftmost-longest scan gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/api_key.h"
#include "util/multi_replace.h"

namespace {

std::string naive(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& p : pairs) {
      if (p.first.empty() || !text.substr(i).starts_with(p.first)) continue;
      if (!best || p.first.size() > best->first.size()) best = &p;
    }
    if (best) {
      out += best->second;
      i += best->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> keys;
  size_t at = 0;
  while (pairs.size() < 64) {
    size_t end = in.find('\n', at);
    if (end == std::string_view::npos || end == at) break;
    std::string needle(in.substr(at, end - at));
    // The first replacement of a needle counts, as in MultiReplacer.
    bool seen = false;
    for (const auto& p : pairs) seen = seen || p.first == needle;
    if (!seen) pairs.emplace_back(needle, "<" + std::to_string(pairs.size()) + ">");
    keys.push_back(std::move(needle));
    at = end + 1;
  }
  std::string_view text = at < in.size() ? in.substr(at) : std::string_view();
  if (gl::MultiReplacer(pairs).apply(text) != naive(text, pairs)) __builtin_trap();
  (void)gl::anonymizeApiKeysInText(text, keys);
  return 0;
}
