// Typed value readers for the configuration answer (simdjson on-demand),
// shared by the readers of its records. The rules are those of the
// backend's encoder on the other side:
//   - object keys match field names exactly first, else without regard to
//     ASCII letter case; unknown keys are skipped;
//   - null leaves a field as it is (a map becomes absent);
//   - a value of another kind, a fraction or an out-of-range number for an
//     integer, or a text that is not an RFC 3339 time is an error;
//   - a repeated key overwrites the field, and map entries are merged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "appconfig/timestamp.h"
#include "util/error.h"
#include "util/json_read.h"

namespace gl::cfgjson {

using Value = simdjson::ondemand::value;

// Index of `key` in `names`: an exact match first, else a match without
// regard to ASCII case; -1 when none.
int matchKey(std::string_view key, std::initializer_list<std::string_view> names);

// The error of a simdjson failure.
Unexpected<Error> syntaxError(simdjson::error_code e);

// The kind of v, with null literals checked; an error for broken input.
Result<simdjson::ondemand::json_type> kindOf(Value& v);

Status readBool(Value v, std::string_view key, bool& out);
Status readInt(Value v, std::string_view key, int64_t& out);
Status readString(Value v, std::string_view key, std::string& out);
Status readTime(Value v, std::string_view key, Timestamp& out);

// An integer map key: optional sign, decimal digits (leading zeros allowed),
// within 64 bits.
Result<int64_t> parseIntKey(std::string_view key);

// Calls fn(memberKey, memberValue) -> Status for every member of the object
// v. Sets `isNull` and calls nothing when v is null; any other kind than an
// object is an error naming `key`.
template <class Fn>
Status forEachMember(Value v, std::string_view key, bool& isNull, Fn&& fn) {
  isNull = false;
  auto kind = kindOf(v);
  if (!kind) return Unexpected<Error>(kind.error());
  if (*kind == simdjson::ondemand::json_type::null) {
    isNull = true;
    return {};
  }
  simdjson::ondemand::object obj;
  if (*kind != simdjson::ondemand::json_type::object) {
    return fail("config answer: \"" + std::string(key) + "\" holds a " + json::kindName(*kind) +
                ", want an object");
  }
  if (auto e = v.get_object().get(obj)) return syntaxError(e);
  for (auto member : obj) {
    simdjson::ondemand::field f;
    if (auto e = std::move(member).get(f)) return syntaxError(e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return syntaxError(e);
    if (auto st = fn(k, f.value()); !st) return st;
  }
  return {};
}

}  // namespace gl::cfgjson
