// The lenient URL reader on any text: no faults; a text that parses has no
// control byte in any part, a port of digits only, a path whose escapes all
// decode, and parts that together are no longer than the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/url.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool clean(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = gl::parseUrl(text);
  if (!u) return 0;
  for (std::string_view part : {std::string_view(u->Scheme), std::string_view(u->Opaque), std::string_view(u->UserInfo),
                                std::string_view(u->Host), std::string_view(u->Path), std::string_view(u->RawQuery),
                                std::string_view(u->Fragment)}) {
    check(clean(part));
  }
  check(u->Scheme.size() + u->Opaque.size() + u->UserInfo.size() + u->Host.size() + u->Path.size() +
            u->RawQuery.size() + u->Fragment.size() <=
        size);
  for (char c : u->port()) check(c >= '0' && c <= '9');
  check(u->hostname().size() <= u->Host.size());
  check(gl::percentDecode(u->Path).has_value());
  return 0;
}
