// The typed readers of configuration values: each checks the value's JSON
// kind (a null only when it is the literal null) and reads it the way the
// backend's encoder wrote it.
#include "appconfig/config_json.h"

#include <charconv>

#include "util/json_read.h"

namespace gl::cfgjson {
namespace {

using simdjson::ondemand::json_type;

Unexpected<Error> wrongKind(std::string_view key, json_type got, std::string_view want) {
  return Unexpected<Error>(Error("config answer: \"" + std::string(key) + "\" holds a " + json::kindName(got) +
                                 ", want " + std::string(want)));
}

// A raw number token from simdjson can carry the white space that follows it, so "12 \n" has to
// become "12" before the strict integer parse.
std::string_view trimToken(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

}  // namespace

// Returns a position, not a name: callers switch on it, so the order of names is tied to their
// case labels. The first pass covers the whole list before case is ignored; with names "Ab", "ab",
// key "ab" gives 1, not 0.
int matchKey(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (json::equalFold(n, key)) return i;
    ++i;
  }
  return -1;
}

Unexpected<Error> syntaxError(simdjson::error_code e) {
  return Unexpected<Error>(Error(std::string("config answer: ") + simdjson::error_message(e)));
}

Result<json_type> kindOf(Value& v) {
  json_type t;
  if (auto e = v.type().get(t)) return syntaxError(e);
  // type() decides by the first character alone, so a broken word such as "nope" also reports
  // null. Only is_null() looks at the whole literal, and anything but a real null becomes an error
  // here.
  if (t == json_type::null) {
    bool isNull = false;
    if (auto e = v.is_null().get(isNull)) return syntaxError(e);
    if (!isNull) return syntaxError(simdjson::N_ATOM_ERROR);
  }
  return t;
}

Status readBool(Value v, std::string_view key, bool& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected<Error>(kind.error());
  // Success without touching out: the caller's default or an earlier value stays. The other
  // readers treat null the same way.
  if (*kind == json_type::null) return {};
  if (*kind != json_type::boolean) return wrongKind(key, *kind, "a bool");
  if (auto e = v.get_bool().get(out)) return syntaxError(e);
  return {};
}

Status readInt(Value v, std::string_view key, int64_t& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected<Error>(kind.error());
  if (*kind == json_type::null) return {};
  if (*kind != json_type::number) return wrongKind(key, *kind, "an integer");
  // Working from the token's text lets the error quote the number as it was sent, for example 1.5.
  std::string_view token = trimToken(v.raw_json_token());
  auto n = json::parseInt(token);
  if (!n) {
    return fail("config answer: \"" + std::string(key) + "\" holds the number " + std::string(token) +
                ", want an integer");
  }
  out = *n;
  return {};
}

Status readString(Value v, std::string_view key, std::string& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected<Error>(kind.error());
  if (*kind == json_type::null) return {};
  if (*kind != json_type::string) return wrongKind(key, *kind, "a string");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return syntaxError(e);
  // The view points into the parser's own buffer, so the text is copied into out to outlive the
  // document.
  out.assign(s);
  return {};
}

Status readTime(Value v, std::string_view key, Timestamp& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected<Error>(kind.error());
  if (*kind == json_type::null) return {};
  if (*kind != json_type::string) return wrongKind(key, *kind, "an RFC 3339 time");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return syntaxError(e);
  auto t = parseRfc3339(s);
  if (!t) return fail("config answer: \"" + std::string(key) + "\" is not an RFC 3339 time: " + std::string(s));
  // Assigned only after a successful parse, so a bad text leaves the earlier time in place.
  out = *t;
  return {};
}

Result<int64_t> parseIntKey(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  // At most one sign is taken off. In "+-5" the minus stays in digits, and the unsigned parse
  // below rejects it.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Requiring p at the end refuses trailing characters, as in "12a". The negative side reaches one
  // further than the positive: -9223372036854775808 passes, 9223372036854775808 does not.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    return fail("config answer: map key \"" + std::string(key) + "\" is not an integer");
  // The subtraction is done unsigned, where wrapping is defined. A magnitude of 2^63 maps to the
  // smallest int64_t, which could not be reached by negating a signed value.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace gl::cfgjson
