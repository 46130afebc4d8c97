// Helpers shared by the hand-written JSON readers (simdjson on-demand).
//
// Every reader takes its input through `padded()`, which adds simdjson's
// padding and, only when the bytes are not valid UTF-8, first replaces each
// invalid byte with U+FFFD: bad text inside a string is repaired, never a
// reason to reject the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace gl::json {

simdjson::padded_string padded(std::string_view raw);

// ASCII case-insensitive equality, the key match of the lenient readers.
bool equalFold(std::string_view a, std::string_view b);

// Strict base-10 integer tokens: an optional minus sign (signed only), then
// digits; no fraction, no exponent, no leading plus, within the range
// (parseJsonUint and parseJsonInt of util/decimal.h).
std::optional<uint64_t> parseUint(std::string_view token, uint64_t max = UINT64_MAX);
std::optional<int64_t> parseInt(std::string_view token);

// The raw JSON text of any value (objects and arrays in full), with
// trailing blanks removed. Consumes the value.
std::optional<std::string_view> rawValue(simdjson::ondemand::value v);

// True when nothing but blanks follows the document's top-level value.
bool atEnd(simdjson::ondemand::document& doc);

// The JSON kind of a value, as a word for error messages ("string", ...).
const char* kindName(simdjson::ondemand::json_type t);

// Frees a reused parser's room when it goes out of scope after a document
// bigger than kKeepParserRoomBytes. A thread keeps its parser from message
// to message, so that messages of normal size cost no allocation; without
// this, one 13 MB message would leave tens of MB with every thread that
// parsed one, for the life of the process. Declare it before the document,
// so that it runs after the document is gone.
inline constexpr size_t kKeepParserRoomBytes = 1 << 20;
class ParserRoomGuard {
 public:
  ParserRoomGuard(simdjson::ondemand::parser& parser, size_t documentBytes)
      : parser_(parser), release_(documentBytes > kKeepParserRoomBytes) {}
  ~ParserRoomGuard() {
    if (release_) parser_ = simdjson::ondemand::parser{};
  }
  ParserRoomGuard(const ParserRoomGuard&) = delete;
  ParserRoomGuard& operator=(const ParserRoomGuard&) = delete;

 private:
  simdjson::ondemand::parser& parser_;
  bool release_;
};

}  // namespace gl::json
