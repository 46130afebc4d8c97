// Annotation records from a span's annotation map. Every record lists its
// (key, field) slots; decodeAnnotationSlots() looks each key up exactly in
// the sorted map and, only for keys that are missing and only when the map
// has a key that could differ by case, walks the map once more comparing
// without regard to case.
#include "trace/annotations.h"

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

// Whether a key can equal some lower-case key when case is ignored without
// being equal to it: it has an upper-case ASCII letter or a non-ASCII byte.
bool mayFold(std::string_view key) {
  for (char ch : key) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

void decodeAnnotationSlots(const StringMap& a, std::span<const AnnotationSlot> slots) {
  if (a.empty()) return;
  // The map is sorted, and so are the slots of the busy records: each slot
  // continues one walk through the map from where the previous one left it.
  // A slot that is out of order is searched for instead.
  uint64_t found = 0;  // bit i: slot i was found exactly
  auto it = a.begin();
  std::string_view walked;  // `it` is the first entry not less than this
  for (size_t i = 0; i < slots.size(); ++i) {
    const AnnotationSlot& slot = slots[i];
    const std::string* v = nullptr;
    if (i == 0 || walked < slot.key) {
      while (it != a.end() && std::string_view(it->first) < slot.key) ++it;
      walked = slot.key;
      if (it != a.end() && it->first == slot.key) v = &it->second;
    } else {
      v = a.get(slot.key);
    }
    if (v != nullptr) {
      *slot.target = *v;
      found |= uint64_t{1} << i;
    }
  }
  if (found == (uint64_t{1} << slots.size()) - 1) return;
  for (const auto& [key, value] : a) {
    if (!mayFold(key)) continue;
    for (size_t i = 0; i < slots.size(); ++i) {
      if ((found >> i & 1) == 0 && foldEquals(key, slots[i].key)) {
        *slots[i].target = value;
        break;
      }
    }
  }
}

void decodeAnnotations(const StringMap& a, PhpAnnotations& r) {
  // Sorted by key: every request's root span is decoded in one walk.
  const AnnotationSlot slots[] = {
      {"fpm.args", &r.FpmArgs},
      {"gl.key", &r.ApiKey},
      {"gl.ref", &r.Reference},
      {"gl.rt", &r.RequestType},
      {"gl.s", &r.Service},
      {"gl.tags", &r.TransactionTags},
      {"gl.tx", &r.Transaction},
      {"gl.uid", &r.DeveloperId},
      {"gl.web", &r.IsWebTransaction},
      {"http.host", &r.HttpHost},
      {"http.method", &r.HttpMethod},
      {"http.status", &r.HttpStatus},
      {"http.url", &r.HttpUrl},
      {"mode", &r.Mode},
      {"php.exit_status", &r.ExitStatus},
      {"php.memory", &r.Memory},
      {"php.sapi", &r.SAPI},
      {"php.script", &r.Script},
      {"php.version", &r.Version},
      {"user_agent", &r.UserAgent},
  };
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, HttpAnnotations& r) {
  const AnnotationSlot slots[] = {
      {"http.method", &r.Method},
      {"http.url", &r.Url},
      {"peer.ip", &r.PeerIp},
      {"http.status", &r.StatusCode},
      {"net.in", &r.NetIn},
      {"net.out", &r.NetOut},
      {"soap.action", &r.SoapAction},
      {"curl.namelookup", &r.CurlNamelookup},
      {"curl.connect", &r.CurlConnect},
      {"curl.appconnect", &r.CurlAppConnect},
      {"curl.pretransfer", &r.CurlPreTransfer},
      {"curl.starttransfer", &r.CurlStartTransfer},
      {"curl.redirect", &r.CurlRedirect},
  };
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, PdoAnnotations& r) {
  const AnnotationSlot slots[] = {
      {"pdo.dsn", &r.Dsn}, {"pdo.driver", &r.Driver}, {"pdo.stmt", &r.Statement}, {"pdo.error", &r.Error}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, ExtMysqlAnnotations& r) {
  const AnnotationSlot slots[] = {{"mysql.stmt", &r.Statement}, {"mysql.host", &r.Host}, {"mysql.error", &r.Error}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, ExtMysqliAnnotations& r) {
  const AnnotationSlot slots[] = {{"mysqli.stmt", &r.Statement}, {"mysqli.dsn", &r.Dsn}, {"mysqli.error", &r.Error}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, OracleAnnotations& r) {
  const AnnotationSlot slots[] = {{"oci8.stmt", &r.Statement}, {"oci8.conn", &r.Dsn}, {"oci8.error_code", &r.Error}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, SqlAnnotations& r) {
  const AnnotationSlot slots[] = {{"sql.slow", &r.Slow}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, DoctrineAnnotations& r) {
  const AnnotationSlot slots[] = {{"dql", &r.Dql}, {"type", &r.Type}, {"entity", &r.Entity}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, ErrorAnnotations& r) {
  const AnnotationSlot slots[] = {
      {"error.type", &r.Type}, {"error.msg", &r.Message}, {"error.file", &r.File},   {"error.line", &r.Line},
      {"error.code", &r.Code}, {"error.trace", &r.Trace}, {"error.level", &r.Level},
  };
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, FnAnnotations& r) {
  const AnnotationSlot slots[] = {{"fn.class", &r.Class}, {"fn.name", &r.Function}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, GraphqlAnnotations& r) {
  const AnnotationSlot slots[] = {{"graphql.query", &r.Query}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, SessionAnnotations& r) {
  const AnnotationSlot slots[] = {{"session.save_handler", &r.Handler}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, ShellAnnotations& r) {
  const AnnotationSlot slots[] = {{"shell.cmd", &r.Command}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, ShopwareAnnotations& r) {
  const AnnotationSlot slots[] = {{"environment", &r.Enviroment}, {"debug", &r.Debug}};
  decodeAnnotationSlots(a, slots);
}

void decodeAnnotations(const StringMap& a, TemplateAnnotations& r) {
  const AnnotationSlot slots[] = {{"template", &r.Template}};
  decodeAnnotationSlots(a, slots);
}

}  // namespace gl
