// Feeds arbitrary request paths and "interval" values to the console's
// router over a store holding one interval and one trace: every answer
// must be a page or a 404, never a crash.
//
// Input: the path, a NUL byte, the "interval" value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console_pages.h"
#include "console_store.h"
#include "payload_decoder.h"

namespace {

const gl::console::ConsoleStore& store() {
  static gl::console::ConsoleStore* s = [] {
    auto* made = new gl::console::ConsoleStore();
    gl::payload::Request interval;
    interval.path = "/api/performance/multipart";
    interval.parts.push_back({"metadata", R"({"apps":["k"],"req":3,"debug":{"mid":"m"}})", std::nullopt});
    interval.parts.push_back(
        {"k", "x",
         R"({"k":{"services":{"shop":{"requests":3,"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-4,3]},)"
         R"("operations":{"a":{"requests":3,"impact":12}}}},"errors":{"f":{"num":1,"error":{"message":"m"}}}}})"});
    made->add(std::move(interval), 1700000000);
    gl::payload::Request trace;
    trace.path = "/api/profile/create";
    trace.decodedBody = R"({"op":"a","wt":4,"spans":[{"n":"app","b":[0],"e":[4000],"i":0}]})";
    made->add(std::move(trace), 1700000001);
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view path = in.substr(0, nul);
  std::string_view interval = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  gl::console::Page page = gl::console::renderPage(store().view(), path, interval, {});
  if (page.Status != 200 && page.Status != 404) std::abort();
  return 0;
}
