// The lenient URL reader and the query codec on any text: no faults; a
// text with a control byte never parses; a text that parses has parts that
// are pieces of it, together no longer than it, a port of digits only, a
// host name and port that are pieces of the host, and a path whose escapes
// all decode.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/url.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool control = false;
  for (unsigned char c : text) control |= c < 0x20 || c == 0x7F;

  auto u = gl::parseUrl(text);
  if (control) check(!u);
  if (u) {
    for (std::string_view part : {std::string_view(u->Opaque), std::string_view(u->UserInfo), std::string_view(u->Host),
                                  std::string_view(u->Path), std::string_view(u->RawQuery),
                                  std::string_view(u->Fragment)}) {
      check(within(part, text));
    }
    check(u->Scheme.size() + u->Opaque.size() + u->UserInfo.size() + u->Host.size() + u->Path.size() +
              u->RawQuery.size() + u->Fragment.size() <=
          size);
    for (char c : u->port()) check(c >= '0' && c <= '9');
    check(within(u->hostname(), u->Host) && within(u->port(), u->Host));
    check(gl::percentDecode(u->Path).has_value());
  }

  auto decoded = gl::percentDecode(text, true);
  if (decoded) check(decoded->size() <= size);
  if (auto query = gl::parseQuery(text)) {
    for (const auto& [name, value] : *query) check(name.size() + value.size() <= size);
  }
  return 0;
}
