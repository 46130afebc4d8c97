// The helpers of the simdjson readers: padding (with invalid UTF-8
// repaired), case-insensitive key comparison, raw value text, the end check
// and the kind names used in error texts.
#include "util/json_read.h"

#include "util/decimal.h"
#include "util/utf8.h"

namespace gl::json {

// The result owns its own copy of the bytes on both paths, so `raw` need not outlive the call.
simdjson::padded_string padded(std::string_view raw) {
  if (utf8::isValid(raw)) return simdjson::padded_string(raw);
  return simdjson::padded_string(utf8::repair(raw));
}

// Comparing lengths first keeps b[i] in range. Only A-Z is folded, so bytes that merely differ by
// the same 32, such as '[' and '{', stay distinct.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<uint64_t> parseUint(std::string_view t, uint64_t max) { return parseJsonUint(t, max); }

std::optional<int64_t> parseInt(std::string_view t) { return parseJsonInt(t); }

std::optional<std::string_view> rawValue(simdjson::ondemand::value v) {
  using T = simdjson::ondemand::json_type;
  T t;
  // Reading the type does not consume the value, so the branches below can still take it as an
  // object, array or scalar.
  if (v.type().get(t)) return std::nullopt;
  std::string_view raw;
  if (t == T::object) {
    simdjson::ondemand::object o;
    if (v.get_object().get(o) || o.raw_json().get(raw)) return std::nullopt;
  } else if (t == T::array) {
    simdjson::ondemand::array a;
    if (v.get_array().get(a) || a.raw_json().get(raw)) return std::nullopt;
  } else {
    raw = v.raw_json_token();
  }
  // A scalar's raw token runs up to the next token, blanks included: in `[12 ,3]` the first one is
  // "12 " and becomes "12".
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  return raw;
}

// Call it once the top-level value has been consumed in full; while a token is left, the location
// is valid and the result is false.
bool atEnd(simdjson::ondemand::document& doc) {
  // Past the last structural token the document reports OUT_OF_BOUNDS.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

const char* kindName(simdjson::ondemand::json_type t) {
  using T = simdjson::ondemand::json_type;
  switch (t) {
    case T::array: return "array";
    case T::object: return "object";
    case T::number: return "number";
    case T::string: return "string";
    case T::boolean: return "bool";
    case T::null: return "null";
  }
  // Reached only for a type outside the six above.
  return "value";
}

}  // namespace gl::json
