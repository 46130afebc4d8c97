// The extension's "tracepoints" query: payloads of any shape are answered
// without faults, with "[]" exactly when the payload cannot be decoded, and
// otherwise with the application's tracepoints and callbacks.
#include <string_view>

#include "sampling/tracepoints.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const gl::ApplicationSmallMap& snapshot() {
  static const gl::ApplicationSmallMap m = [] {
    gl::ApplicationSmallMap s;
    gl::ApplicationConfigSmall c = gl::ApplicationConfigSmall::empty();
    c.Tracepoints = std::make_shared<const gl::TracepointConfigMap>(
        gl::TracepointConfigMap{{1, gl::TracepointConfig{"/a", true, 100, "r"}}});
    c.Callbacks = std::make_shared<const gl::CallbackMap>(gl::CallbackMap{{1, gl::CallbackConfig{"C", "f"}}});
    s.Configs.emplace("k", c);
    return s;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto query = gl::decodeTracepointsQueryPayload(input);
  std::string answer = gl::handleTracepointRequest(input, &snapshot());
  if (!query) {
    check(answer == "[]");
    return 0;
  }
  check(answer.starts_with("{\"tracepoints\":"));
  if (query->ApiKey == "k") check(answer.find("\"ref\":\"r\"") != std::string::npos);
  return 0;
}
