// Annotation records from a span's annotation map. Every record has a
// table of its fields (key, member), sorted by key, with each key's first
// eight bytes as a number worked out at compile time. decodeFields() finds
// each key exactly in the sorted map and, only for keys that are missing
// and only when the map has a key that could differ by case, walks the map
// once more comparing without regard to case.
#include "trace/annotations.h"

#include <cstdint>

namespace gl {

namespace {

// Compares `key` with the lower-case ASCII `lower` ignoring case the way
// Unicode simple case folding does for ASCII letters: besides A-Z, the
// Kelvin sign (U+212A) folds to "k" and the long s (U+017F) to "s".
bool foldEquals(std::string_view key, std::string_view lower) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < lower.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = lower[j];
    if (c < 0x80) {
      char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (folded != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == lower.size();
}

// Whether eight bytes of a key (as a prefix number) hold an upper-case
// ASCII letter or a non-ASCII byte: the high bit of each byte says
// "non-ASCII", and for the low seven bits two additions tell whether a
// byte is in 'A'..'Z' (no addition carries into the next byte).
constexpr bool mayFoldWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x80 * kOnes;
  uint64_t low = x & ~kHigh;
  uint64_t atLeastA = low + (0x80 - 'A') * kOnes;
  uint64_t aboveZ = low + (0x80 - 'Z' - 1) * kOnes;
  return ((x | (atLeastA & ~aboveZ)) & kHigh) != 0;
}

// Whether a key can equal some lower-case key when case is ignored without
// being equal to it: it has an upper-case ASCII letter or a non-ASCII byte.
bool mayFold(std::string_view key) {
  for (size_t i = 0; i < key.size(); i += 8) {
    if (mayFoldWord(keyPrefix(key.substr(i, 8)))) return true;
  }
  return false;
}

template <class R>
struct Field {
  std::string_view Key;  // lower case
  std::string_view R::*Member;
  uint64_t Prefix = keyPrefix(Key);
};

template <class R, size_t N>
constexpr bool ascending(const Field<R> (&fields)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (!(fields[i - 1].Key < fields[i].Key)) return false;
  }
  return true;
}

// Fills the members of `r` from the map by their keys (exact first, then
// ignoring case). With a few fields each is searched for (a span's map may
// be long); with more the sorted map and the sorted table are walked side
// by side, comparing prefix numbers.
template <class R, size_t N>
void decodeFields(const StringMap& a, R& r, const Field<R> (&fields)[N]) {
  static_assert(N < 64);
  if (a.empty()) return;
  uint64_t found = 0;  // bit i: field i was found exactly
  if constexpr (N < 4) {
    for (size_t i = 0; i < N; ++i) {
      if (const std::string* v = a.get(fields[i].Key)) {
        r.*fields[i].Member = *v;
        found |= uint64_t{1} << i;
      }
    }
  } else {
    // The walk also notes whether any key could match ignoring case; if
    // none can, the second walk below is not needed.
    bool foldable = false;
    size_t i = 0;
    for (const auto& [key, value] : a) {
      uint64_t prefix = keyPrefix(key);
      foldable = foldable || mayFoldWord(prefix) || (key.size() > 8 && mayFold(std::string_view(key).substr(8)));
      while (i < N && (fields[i].Prefix < prefix || (fields[i].Prefix == prefix && compareKeys(fields[i].Key, key) < 0))) {
        ++i;
      }
      if (i < N && fields[i].Prefix == prefix && equalKeys(fields[i].Key, key)) {
        r.*fields[i].Member = value;
        found |= uint64_t{1} << i;
      }
    }
    if (!foldable) return;
  }
  if (found == (uint64_t{1} << N) - 1) return;
  // Of several keys that equal a field's key ignoring case, the last in
  // the map's order wins.
  for (const auto& [key, value] : a) {
    if (!mayFold(key)) continue;
    for (size_t i = 0; i < N; ++i) {
      if ((found >> i & 1) == 0 && foldEquals(key, fields[i].Key)) {
        r.*fields[i].Member = value;
        break;
      }
    }
  }
}

constexpr Field<PhpAnnotations> kPhpFields[] = {
    {"fpm.args", &PhpAnnotations::FpmArgs},
    {"gl.key", &PhpAnnotations::ApiKey},
    {"gl.ref", &PhpAnnotations::Reference},
    {"gl.rt", &PhpAnnotations::RequestType},
    {"gl.s", &PhpAnnotations::Service},
    {"gl.tags", &PhpAnnotations::TransactionTags},
    {"gl.tx", &PhpAnnotations::Transaction},
    {"gl.uid", &PhpAnnotations::DeveloperId},
    {"gl.web", &PhpAnnotations::IsWebTransaction},
    {"http.host", &PhpAnnotations::HttpHost},
    {"http.method", &PhpAnnotations::HttpMethod},
    {"http.status", &PhpAnnotations::HttpStatus},
    {"http.url", &PhpAnnotations::HttpUrl},
    {"mode", &PhpAnnotations::Mode},
    {"php.exit_status", &PhpAnnotations::ExitStatus},
    {"php.memory", &PhpAnnotations::Memory},
    {"php.sapi", &PhpAnnotations::SAPI},
    {"php.script", &PhpAnnotations::Script},
    {"php.version", &PhpAnnotations::Version},
    {"user_agent", &PhpAnnotations::UserAgent},
};
static_assert(ascending(kPhpFields));

constexpr auto makePhpExactFields() {
  PhpExactFields::Entry entries[std::size(kPhpFields)];
  for (size_t i = 0; i < std::size(kPhpFields); ++i) entries[i] = {kPhpFields[i].Key, kPhpFields[i].Member};
  return PhpExactFields(entries);
}

}  // namespace

void decodeAnnotations(const StringMap& a, PhpAnnotations& r) { decodeFields(a, r, kPhpFields); }

constinit const PhpExactFields kPhpExactFields = makePhpExactFields();

bool keyMayFold(std::string_view key) { return mayFold(key); }

void decodeAnnotations(const StringMap& a, HttpAnnotations& r) {
  static constexpr Field<HttpAnnotations> kFields[] = {
      {"curl.appconnect", &HttpAnnotations::CurlAppConnect},
      {"curl.connect", &HttpAnnotations::CurlConnect},
      {"curl.namelookup", &HttpAnnotations::CurlNamelookup},
      {"curl.pretransfer", &HttpAnnotations::CurlPreTransfer},
      {"curl.redirect", &HttpAnnotations::CurlRedirect},
      {"curl.starttransfer", &HttpAnnotations::CurlStartTransfer},
      {"http.method", &HttpAnnotations::Method},
      {"http.status", &HttpAnnotations::StatusCode},
      {"http.url", &HttpAnnotations::Url},
      {"net.in", &HttpAnnotations::NetIn},
      {"net.out", &HttpAnnotations::NetOut},
      {"peer.ip", &HttpAnnotations::PeerIp},
      {"soap.action", &HttpAnnotations::SoapAction},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, PdoAnnotations& r) {
  static constexpr Field<PdoAnnotations> kFields[] = {
      {"pdo.driver", &PdoAnnotations::Driver},
      {"pdo.dsn", &PdoAnnotations::Dsn},
      {"pdo.error", &PdoAnnotations::Error},
      {"pdo.stmt", &PdoAnnotations::Statement},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, ExtMysqlAnnotations& r) {
  static constexpr Field<ExtMysqlAnnotations> kFields[] = {
      {"mysql.error", &ExtMysqlAnnotations::Error},
      {"mysql.host", &ExtMysqlAnnotations::Host},
      {"mysql.stmt", &ExtMysqlAnnotations::Statement},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, ExtMysqliAnnotations& r) {
  static constexpr Field<ExtMysqliAnnotations> kFields[] = {
      {"mysqli.dsn", &ExtMysqliAnnotations::Dsn},
      {"mysqli.error", &ExtMysqliAnnotations::Error},
      {"mysqli.stmt", &ExtMysqliAnnotations::Statement},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, OracleAnnotations& r) {
  static constexpr Field<OracleAnnotations> kFields[] = {
      {"oci8.conn", &OracleAnnotations::Dsn},
      {"oci8.error_code", &OracleAnnotations::Error},
      {"oci8.stmt", &OracleAnnotations::Statement},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, SqlAnnotations& r) {
  static constexpr Field<SqlAnnotations> kFields[] = {
      {"sql.slow", &SqlAnnotations::Slow},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, DoctrineAnnotations& r) {
  static constexpr Field<DoctrineAnnotations> kFields[] = {
      {"dql", &DoctrineAnnotations::Dql},
      {"entity", &DoctrineAnnotations::Entity},
      {"type", &DoctrineAnnotations::Type},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, ErrorAnnotations& r) {
  static constexpr Field<ErrorAnnotations> kFields[] = {
      {"error.code", &ErrorAnnotations::Code},
      {"error.file", &ErrorAnnotations::File},
      {"error.level", &ErrorAnnotations::Level},
      {"error.line", &ErrorAnnotations::Line},
      {"error.msg", &ErrorAnnotations::Message},
      {"error.trace", &ErrorAnnotations::Trace},
      {"error.type", &ErrorAnnotations::Type},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, FnAnnotations& r) {
  static constexpr Field<FnAnnotations> kFields[] = {
      {"fn.class", &FnAnnotations::Class},
      {"fn.name", &FnAnnotations::Function},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, GraphqlAnnotations& r) {
  static constexpr Field<GraphqlAnnotations> kFields[] = {
      {"graphql.query", &GraphqlAnnotations::Query},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, SessionAnnotations& r) {
  static constexpr Field<SessionAnnotations> kFields[] = {
      {"session.save_handler", &SessionAnnotations::Handler},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, ShellAnnotations& r) {
  static constexpr Field<ShellAnnotations> kFields[] = {
      {"shell.cmd", &ShellAnnotations::Command},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, ShopwareAnnotations& r) {
  static constexpr Field<ShopwareAnnotations> kFields[] = {
      {"debug", &ShopwareAnnotations::Debug},
      {"environment", &ShopwareAnnotations::Enviroment},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

void decodeAnnotations(const StringMap& a, TemplateAnnotations& r) {
  static constexpr Field<TemplateAnnotations> kFields[] = {
      {"template", &TemplateAnnotations::Template},
  };
  static_assert(ascending(kFields));
  decodeFields(a, r, kFields);
}

}  // namespace gl
