// The value-end scanner's block scan against its byte scan as the oracle:
// both must report the same end (or none) and the same failure for any
// bytes and any read split. The first byte chooses the split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = data[0] % (input.size() + 1);
  gl::json::ValueEndScanner fast, slow;
  size_t a = fast.feed(input.substr(0, split));
  if (a == gl::json::ValueEndScanner::kIncomplete) a = fast.feed(input.substr(split));
  size_t b = slow.feedBytewise(input);
  if (a != b || fast.failed() != slow.failed()) std::abort();
  if (fast.finish() != slow.finish()) std::abort();
  return 0;
}
