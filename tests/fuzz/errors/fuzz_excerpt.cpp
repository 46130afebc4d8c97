// The excerpt reader's text handling on any source text: no faults, at most
// eleven lines, and no quote left but in the "..." that replace quoted runs.
//
// Input: two bytes of the line number (signed), then the source text.
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/excerpt.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto line = static_cast<int16_t>(data[0] | data[1] << 8);
  std::string_view source(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string out = gl::errors::errorTraceCodeOfText(source, line, 5);
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  check(lines <= 11);
  for (size_t at = out.find("\"...\""); at != std::string::npos; at = out.find("\"...\"", at)) out.erase(at, 5);
  check(out.find_first_of("'\"") == std::string::npos);
  return 0;
}
