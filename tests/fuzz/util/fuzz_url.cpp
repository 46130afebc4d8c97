// The lenient URL parser and the query codec: texts from traces of any
// shape are taken apart without faults, a text with a control byte never
// parses, every part is a piece of the input, and the host's name and port
// are pieces of the host.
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
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool control = false;
  for (unsigned char c : input) control |= c < 0x20 || c == 0x7F;

  auto url = gl::parseUrl(input);
  if (control) check(!url);
  if (url) {
    check(within(url->UserInfo, input) && within(url->Host, input) && within(url->Path, input) &&
          within(url->RawQuery, input) && within(url->Fragment, input) && within(url->Opaque, input));
    check(within(url->hostname(), url->Host) && within(url->port(), url->Host));
    for (char c : url->port()) check(c >= '0' && c <= '9');
  }

  auto decoded = gl::percentDecode(input, true);
  if (decoded) check(decoded->size() <= input.size());
  auto query = gl::parseQuery(input);
  if (query) {
    for (const auto& [name, value] : *query) check(name.size() + value.size() <= input.size());
  }
  return 0;
}
