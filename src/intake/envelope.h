// SocketMessage: the envelope of one socket connection, {"type": ...,
// "payload": ...}. Keys match without regard to letter case, other keys are
// ignored; the payload stays raw JSON text until its handler decodes it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace gl {

struct SocketMessage {
  std::string Type;
  std::string Payload;  // raw JSON text of the payload; empty when absent
};

// Decodes one complete JSON value (the bytes of the first value of the
// connection, as found by the value-end scanner). When `readable` bytes
// from value.data() may be read (at least the value and the parser's
// padding, e.g. a read buffer's capacity) the value is parsed in place
// instead of copied.
Result<SocketMessage> decodeSocketMessage(std::string_view value, size_t readable = 0);

// Where the payload of a trace envelope begins when the value starts as the
// extension writes it, {"type":"t2","payload": (blanks allowed, keys in any
// letter case, no escapes); 0 for any other start. It reads only these
// bytes: the caller still has to check the rest.
size_t traceEnvelopeHead(std::string_view value);

// The raw payload with the text value following each "gl.key" replaced by
// its anonymized form, for log lines.
std::string redactApiKeys(std::string_view rawPayload);

}  // namespace gl
