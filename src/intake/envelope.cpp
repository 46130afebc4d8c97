// How the envelope of a connection is read with simdjson on-demand, and how
// API keys in a raw payload are shortened for log lines.
#include "intake/envelope.h"

#include <simdjson.h>

#include "base/api_key.h"
#include "util/json_read.h"
#include "util/printf.h"
#include "util/utf8.h"

namespace gl {

Result<SocketMessage> decodeSocketMessage(std::string_view value, size_t readable) {
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string copy;
  simdjson::padded_string_view input;
  // In place when the padding is there and the text needs no repair: saves
  // a copy of the whole message on the I/O thread. Gain: 8.9 -> 8.2 us for
  // a 35 KB envelope (bench/intake, BM_Envelope vs BM_Envelope_InPlace).
  if (readable >= value.size() + simdjson::SIMDJSON_PADDING && utf8::isValid(value)) {
    input = simdjson::padded_string_view(value.data(), value.size(), readable);
  } else {
    copy = json::padded(value);
    input = copy;
  }
  json::ParserRoomGuard room(parser, value.size());
  simdjson::ondemand::document doc;
  if (parser.iterate(input).get(doc)) return fail("invalid JSON");
  simdjson::ondemand::json_type type;
  if (doc.type().get(type)) return fail("invalid JSON");
  SocketMessage msg;
  if (type == simdjson::ondemand::json_type::null) {
    // The type is told by the first byte alone: only the whole literal
    // `null`, with nothing after it, is the empty message ("nope" is not).
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return fail("invalid JSON");
    if (!json::atEnd(doc)) return fail("invalid character after top-level value");
    return msg;
  }
  if (type != simdjson::ondemand::json_type::object)
    return fail(sprintf("json: cannot unmarshal %s into Go value of type SocketMessage", json::kindName(type)));
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return fail("invalid JSON");
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return fail("invalid JSON object key");
    simdjson::ondemand::value v;
    if (field.value().get(v)) return fail("invalid JSON value");
    if (json::equalFold(key, "type")) {
      simdjson::ondemand::json_type t;
      if (v.type().get(t)) return fail("invalid JSON value");
      if (t == simdjson::ondemand::json_type::null) {
        // As above, only the literal null is one.
        bool isNull = false;
        if (v.is_null().get(isNull) || !isNull) return fail("invalid JSON value");
        continue;
      }
      if (t != simdjson::ondemand::json_type::string)
        return fail(sprintf("json: cannot unmarshal %s into field type of type string", json::kindName(t)));
      std::string_view s;
      if (v.get_string().get(s)) return fail("invalid JSON string");
      msg.Type.assign(s);
    } else if (json::equalFold(key, "payload")) {
      auto raw = json::rawValue(v);
      if (!raw) return fail("invalid JSON payload");
      msg.Payload.assign(*raw);
    }
  }
  if (!json::atEnd(doc)) return fail("invalid character after top-level value");
  return msg;
}

size_t traceEnvelopeHead(std::string_view v) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
  };
  auto expect = [&](char c) {
    blanks();
    if (i >= v.size() || v[i] != c) return false;
    ++i;
    return true;
  };
  // A string of printable bytes without escapes; anything else is left to
  // the full decoder.
  auto plain = [&](std::string_view& out) {
    if (!expect('"')) return false;
    size_t start = i;
    while (i < v.size() && v[i] != '"' && v[i] != '\\' && static_cast<unsigned char>(v[i]) >= 0x20) ++i;
    if (i >= v.size() || v[i] != '"') return false;
    out = v.substr(start, i - start);
    ++i;
    return true;
  };
  std::string_view key, type;
  if (!expect('{') || !plain(key) || !json::equalFold(key, "type") || !expect(':') || !plain(type) || type != "t2" ||
      !expect(',') || !plain(key) || !json::equalFold(key, "payload") || !expect(':'))
    return 0;
  blanks();
  return i < v.size() ? i : 0;
}

std::string redactApiKeys(std::string_view raw) {
  static constexpr std::string_view kKey = "\"gl.key\"";
  std::string out;
  out.reserve(raw.size());
  size_t pos = 0;
  while (true) {
    size_t hit = raw.find(kKey, pos);
    if (hit == std::string_view::npos) break;
    size_t i = hit + kKey.size();
    out.append(raw.substr(pos, i - pos));
    // Skip to the value: blanks, the colon, blanks.
    size_t j = i;
    while (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t' || raw[j] == '\n' || raw[j] == '\r')) ++j;
    if (j >= raw.size() || raw[j] != ':') {
      pos = i;
      continue;
    }
    ++j;
    while (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t' || raw[j] == '\n' || raw[j] == '\r')) ++j;
    if (j >= raw.size() || raw[j] != '"') {
      pos = i;
      continue;
    }
    // The string value up to its closing quote (escapes kept as written).
    size_t k = j + 1;
    while (k < raw.size() && raw[k] != '"') k += raw[k] == '\\' ? 2 : 1;
    if (k > raw.size()) k = raw.size();
    std::string_view key = raw.substr(j + 1, k - (j + 1));
    out.append(raw.substr(i, j - i));
    out += '"';
    out += anonymizeApiKey(key);
    out += '"';
    pos = k < raw.size() ? k + 1 : raw.size();
  }
  out.append(raw.substr(pos));
  return out;
}

}  // namespace gl
