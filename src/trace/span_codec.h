// Reader and writer of the trace wire format (span.h).
//
// decodeSpanList() (span_reader.cpp) reads the raw payload of a "t2" message
// in one walk over the tokens of util/json_tokens.h, straight into the
// records, with one reading routine per record and these rules: `null`
// payload -> empty list; `null` elements -> empty records; a key whose value
// is `null` is absent; unknown keys are skipped with their whole value; of
// duplicate keys the later wins; integers must be plain base-10 tokens that
// fit the field (unsigned: no sign, fraction or exponent); only blanks,
// tabs and line ends may follow the value; a `null` inside "a" is an error;
// an empty "a" or "data" object is absent. The first violation rejects the
// whole message. Invalid UTF-8 inside strings is repaired to U+FFFD, never
// a reason to reject.
//
// encodeSpanList() (span_writer.cpp) writes keys in wire order with the
// omission rules.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "trace/span.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace gl {

Result<TraceSpanList> decodeSpanList(std::string_view payload);

// One annotation of a received span as views (of the payload's text, or of
// the unescaped text of a string that holds escapes).
struct AnnotationView {
  std::string_view Key;
  std::string_view Value;
};

// Is offered the only span of a payload before that span's annotation map
// is built (see below).
class LoneSpanVisitor {
 public:
  virtual ~LoneSpanVisitor() = default;
  // `annotations` are the span's "a" entries in arrival order, repeated
  // keys included; the views and `span` are valid during the call only, and
  // span.Annotations is not built. Returns true when it took the span.
  virtual bool take(const TraceSpan& span, std::span<const AnnotationView> annotations) = 0;
};

// Where a payload's text ends: at the end of the text (blanks aside), or,
// for a payload read where it stands in its envelope (the text from the
// payload's first byte to the envelope's last), at the envelope's closing
// brace, which must be the last byte but blanks. Anything else after the
// payload is an error.
enum class PayloadEnd : uint8_t { kText, kEnvelope };

// decodeSpanList(payload), except that a payload of exactly one span that
// has an "a" object is first offered to `visitor`: a message that a caller
// can use straight from the text (a measurement) is then read without
// building a list, the span's map and its strings. When the visitor takes
// the span the list is empty.
Result<TraceSpanList> decodeSpanList(std::string_view payload, LoneSpanVisitor& visitor,
                                     PayloadEnd end = PayloadEnd::kText);
// The same for a payload of `size` bytes at the start of `room`, bytes the
// caller gives up: it is read where it stands (the padding the reader needs
// is written behind it when `room` has it) instead of copied. `room` must
// stay until the call returns.
Result<TraceSpanList> decodeSpanListInPlace(std::span<char> room, size_t size, LoneSpanVisitor& visitor,
                                            PayloadEnd end);

// About how many bytes the calling thread's reader keeps for the next
// payload (its token index and scratch lists); room taken for a payload
// over 1 MiB is given back when that payload is read.
size_t spanReaderScratchBytes();

void writeJson(json::Writer& w, const TraceSpan& s);
std::string encodeSpanList(const TraceSpanList& spans);

}  // namespace gl
