// Feeds arbitrary connection bytes through the value-end scanner (in two
// arbitrary read splits) and the envelope decoder, like a connection does.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "intake/envelope.h"
#include "util/json_scan.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = size ? data[0] % (size + 1) : 0;
  gl::json::ValueEndScanner scanner;
  size_t end = scanner.feed(input.substr(0, split));
  if (end == gl::json::ValueEndScanner::kIncomplete) end = scanner.feed(input.substr(split));
  if (end == gl::json::ValueEndScanner::kIncomplete) end = scanner.finish();
  if (end == gl::json::ValueEndScanner::kIncomplete || end > size) return 0;
  std::string_view value = input.substr(0, end);
  auto msg = gl::decodeSocketMessage(value);
  // Parsed in place in a read buffer with the padding behind it, as the
  // listener does: the same outcome.
  std::string buffer(value);
  buffer.reserve(end + 64);
  auto inPlace = gl::decodeSocketMessage(buffer, buffer.capacity());
  if (inPlace.has_value() != msg.has_value()) __builtin_trap();
  if (!msg) return 0;
  if (inPlace->Type != msg->Type || inPlace->Payload != msg->Payload) __builtin_trap();
  // A value that is no object decodes only when it is the literal null.
  size_t first = value.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && value[first] != '{') {
    size_t last = value.find_last_not_of(" \t\r\n");
    if (value.substr(first, last - first + 1) != "null") __builtin_trap();
  }
  (void)gl::redactApiKeys(msg->Payload);
  // A head read as a trace envelope's is one: the decoder agrees on the
  // kind and on where the payload starts, unless a later key (spelt in
  // any case or with escapes) repeats "type" or "payload".
  if (size_t at = gl::traceEnvelopeHead(value)) {
    if (at >= value.size()) __builtin_trap();
    std::string rest(value.substr(at));
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool maybeRepeated = rest.find('\\') != std::string::npos;
    if (!maybeRepeated && rest.find("type") == std::string::npos && msg->Type != "t2") __builtin_trap();
    if (!maybeRepeated && rest.find("payload") == std::string::npos && gl::utf8::isValid(value) &&
        value.substr(at, msg->Payload.size()) != msg->Payload)
      __builtin_trap();
  }
  return 0;
}
