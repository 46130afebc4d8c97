// Trace parsing: decoded span lists of any shape go through parseTraceV2
// without faults, every result can be written as JSON, and reading a
// payload in one step (decodeAndParseTraceV2) gives the same results.
#include <string_view>

#include "trace/span_codec.h"
#include "trace/span_parser.h"

namespace {

const gl::ApplicationSmallMap& snapshot() {
  static const gl::ApplicationSmallMap m = [] {
    gl::ApplicationSmallMap s;
    gl::ApplicationConfigSmall c = gl::ApplicationConfigSmall::empty();
    c.TransactionTagsSupport = 2;
    s.Configs.emplace("k", c);
    return s;
  }();
  return m;
}

// The one-step path must give what the two steps give.
void check(bool same) {
  if (!same) __builtin_trap();
}

void compare(const gl::Result<gl::ParsedTrace>& direct, const gl::ParsedTrace& twoSteps) {
  check(direct.has_value());
  check(direct->Failure.has_value() == twoSteps.Failure.has_value());
  if (direct->Failure) check(direct->Failure->Message == twoSteps.Failure->Message);
  check(bool(direct->Trace) == bool(twoSteps.Trace));
  if (direct->Trace) check(gl::toJson(*direct->Trace) == gl::toJson(*twoSteps.Trace));
  check(direct->Errors.size() == twoSteps.Errors.size());
  check(direct->Measurements.size() == twoSteps.Measurements.size());
  for (size_t i = 0; i < direct->Measurements.size(); ++i) {
    check(*direct->Measurements[i] == *twoSteps.Measurements[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto direct = gl::decodeAndParseTraceV2(input, snapshot());
  auto spans = gl::decodeSpanList(input);
  if (!spans) {
    check(!direct && direct.error().Message == spans.error().Message);
    return 0;
  }
  std::string rendered = gl::formatSpanListForLog(*spans);
  gl::ParsedTrace parsed = gl::parseTraceV2(std::move(*spans), snapshot());
  compare(direct, parsed);
  if (parsed.Trace) {
    std::string json = gl::toJson(*parsed.Trace);
    (void)json;
  }
  for (const auto& e : parsed.Errors) {
    std::string out;
    gl::json::Writer w(out);
    gl::errors::writeJson(w, *e);
  }
  return 0;
}
