// Span-list reader: any input is either rejected or decoded; a decoded list
// written back and read again gives the same records.
#include <cstdlib>
#include <string_view>

#include "trace/span_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto spans = gl::decodeSpanList(input);
  if (!spans) return 0;
  std::string text = gl::encodeSpanList(*spans);
  auto again = gl::decodeSpanList(text);
  if (!again || *again != *spans) std::abort();
  return 0;
}
