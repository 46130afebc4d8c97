// Decodes arbitrary bytes as a runtime description and writes the result
// back, which must always give valid JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <simdjson.h>

#include "env/phpinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = gl::decodePhpinfoPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  std::string out;
  gl::json::Writer w(out);
  gl::writeJson(w, *p);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(out).get(doc) != simdjson::SUCCESS) std::abort();
  std::string text;
  gl::formatValue(text, *p, true);
  return 0;
}
