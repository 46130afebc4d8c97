// Span-list reader: any input is either rejected or decoded; a decoded list
// written back and read again gives the same records; and an accepted input
// is valid JSON by simdjson's full parser too (after the same UTF-8
// repair). The reader is laxer than that parser only where it means to be:
// a lone surrogate escape becomes U+FFFD, numbers inside values of unknown
// keys are checked against the grammar, not converted, and the nesting
// limit counts from the value of an unknown key. Read as the rest of an
// envelope (the payload followed by the envelope's closing brace), the same
// input is accepted only when it ends in that brace and the text before it
// is accepted alone, with the same records.
#include <simdjson.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "trace/span_codec.h"
#include "util/utf8.h"

namespace {

struct TakeNothing final : gl::LoneSpanVisitor {
  bool take(const gl::TraceSpan&, std::span<const gl::AnnotationView>) override { return false; }
};

void checkInEnvelope(std::string_view input) {
  TakeNothing none;
  auto inEnvelope = gl::decodeSpanList(input, none, gl::PayloadEnd::kEnvelope);
  // Read in place in a buffer with room behind the text: the same outcome.
  std::string room(input);
  room.append(64, '\x7f');
  auto inPlace = gl::decodeSpanListInPlace(room, input.size(), none, gl::PayloadEnd::kEnvelope);
  if (inPlace.has_value() != inEnvelope.has_value() || (inPlace && *inPlace != *inEnvelope)) std::abort();
  if (!inEnvelope) return;
  size_t last = input.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || input[last] != '}') std::abort();
  auto alone = gl::decodeSpanList(input.substr(0, last));
  if (!alone || *alone != *inEnvelope) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkInEnvelope(input);
  auto spans = gl::decodeSpanList(input);
  if (!spans) return 0;

  static simdjson::dom::parser parser;
  simdjson::padded_string padded(gl::utf8::repair(input));
  simdjson::dom::element doc;
  auto e = parser.parse(padded).get(doc);
  if (e != simdjson::SUCCESS && e != simdjson::STRING_ERROR && e != simdjson::DEPTH_ERROR &&
      e != simdjson::NUMBER_ERROR) {
    std::abort();
  }

  std::string text = gl::encodeSpanList(*spans);
  auto again = gl::decodeSpanList(text);
  if (!again || *again != *spans) std::abort();
  return 0;
}
