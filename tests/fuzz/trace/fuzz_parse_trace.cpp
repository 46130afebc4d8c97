// Trace parsing: decoded span lists of any shape go through ParseTraceV2
// without faults, and every result can be written as JSON.
#include <string_view>

#include "trace/span_codec.h"
#include "trace/span_parser.h"

namespace {

const gl::ApplicationSmallMap& snapshot() {
  static const gl::ApplicationSmallMap m = [] {
    gl::ApplicationSmallMap s;
    gl::ApplicationConfigSmall c = gl::ApplicationConfigSmall::empty();
    c.TransactionTagsSupport = 2;
    s.config.emplace("k", c);
    return s;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto spans = gl::decodeSpanList(input);
  if (!spans) return 0;
  std::string rendered = gl::formatSpanListForLog(*spans);
  gl::ParsedTrace parsed = gl::ParseTraceV2(std::move(*spans), snapshot());
  if (parsed.profile) {
    std::string json = gl::toJson(*parsed.profile);
    (void)json;
  }
  for (const auto& e : parsed.errors) {
    std::string out;
    gl::json::Writer w(out);
    gl::errors::writeJson(w, *e);
  }
  return 0;
}
