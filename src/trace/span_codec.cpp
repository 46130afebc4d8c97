// Span-list reader and writer.
//
// Reading: the payload is repaired (bad UTF-8 -> U+FFFD) and padded, then
// walked once with simdjson's on-demand parser; each record has its own
// routine that dispatches on the exact key text and writes straight into the
// record. Strings without escapes are copied directly from the input; the
// rare escaped ones go through unescape(). Values of unknown keys are walked
// and checked too, so a message is accepted only when it is one valid JSON
// value. The first problem stops the walk and becomes the decoding error.
//
// Writing: keys in wire order, empty fields dropped as the wire rules say.
#include "trace/span_codec.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json_read.h"
#include "util/printf.h"
#include "util/utf8.h"

namespace gl {

namespace {

namespace od = simdjson::ondemand;
using od::json_type;
using simdjson::error_code;
using simdjson::SUCCESS;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of a number token, for error messages.
std::string_view numberToken(od::value& v) {
  std::string_view token = v.raw_json_token();
  while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
  return token;
}

// Whether a value is JSON null, from its first byte ("n" starts nothing
// else that is valid; consumeNull() checks the literal).
bool startsNull(od::value& v) {
  std::string_view token = v.raw_json_token();
  return !token.empty() && token.front() == 'n';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view s, size_t at, char32_t& out) {
  if (at + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[at + i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  out = v;
  return true;
}

// Decodes the escapes of a JSON string body. A \u escape that names half of
// a surrogate pair without its other half becomes U+FFFD, like invalid
// UTF-8; an unknown escape is an error.
bool unescape(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, bs - i));
    if (bs + 1 >= body.size()) return false;
    char e = body[bs + 1];
    i = bs + 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t cp;
        if (!readHex4(body, i, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          char32_t low;
          if (i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u' && readHex4(body, i + 2, low) &&
              low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        utf8::append(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Position of the first '"' or '\\' in p[0, limit), or limit. `limit` runs
// to the end of the padding, so the 16-byte blocks stay inside the buffer
// while a string's closing quote is always found well before it.
size_t findQuoteOrBackslash(const char* p, size_t limit) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= limit; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < limit; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return limit;
}

// The body of a string whose opening quote precedes `p`, up to the closing
// quote, with `escaped` telling whether it holds escapes. Stage 1 has checked
// that every string is closed before `end`.
std::string_view stringBody(const char* p, const char* end, bool& escaped) {
  size_t limit = static_cast<size_t>(end - p);
  size_t i = findQuoteOrBackslash(p, limit);
  escaped = false;
  while (i < limit && p[i] == '\\') {
    escaped = true;
    i += 2;  // the escaped character cannot end the string
    i = std::min(limit, i + findQuoteOrBackslash(p + i, limit - std::min(limit, i)));
  }
  return std::string_view(p, std::min(i, limit));
}

// Maps are collected in a per-thread scratch vector and then moved into one
// of exactly their size: one allocation per map instead of one per growth.
StringMap::storage_type& annotationScratch() {
  thread_local StringMap::storage_type scratch;
  return scratch;
}
CallgraphMap::storage_type& callgraphScratch() {
  thread_local CallgraphMap::storage_type scratch;
  return scratch;
}

class SpanReader {
 public:
  SpanReader(const char* end, size_t payloadSize) : end_(end), budget_(kAmplification * payloadSize + kBaseBudget) {}

  Status readDocument(od::document& doc, std::string_view text, TraceSpanList& out);

 private:
  // Each read routine returns false after recording the error.
  bool readSpan(od::value v, TraceSpan& s);
  bool readEvents(od::value v, std::vector<SpanEvent>& out);
  bool readEvent(od::value v, SpanEvent& e);
  bool readBatch(od::value v, SpanBatch& b);
  bool readStacks(od::value v, std::vector<Stack>& out);
  bool readStack(od::value v, Stack& s);
  bool readPrevious(od::value v, PreviousExceptionInfo& p);
  bool readCallgraph(od::value v, CallgraphMap& out);
  bool readCallgraphEntry(od::value v, CallgraphEntry& e);
  bool readAnnotations(od::value v, StringMap& out);

  bool readString(od::value v, std::string& out);
  bool readUint(od::value v, uint64_t max, uint64_t& out);
  bool readInt(od::value v, int64_t& out);
  bool readKey(od::field& f, std::string_view& key);
  bool kindOf(od::value& v, json_type& t);
  // Starts a record: false on error; `isNull` when the value is JSON null.
  bool openObject(od::value& v, od::object& o, bool& isNull);
  bool openArray(od::value& v, od::array& a, bool& isNull);
  bool consumeNull(od::value& v);
  // Walks a value of an unknown key, checking that it is valid JSON.
  bool skipValue(od::value v);

  // Counts the memory of one more record against the budget.
  bool charge(size_t bytes);

  bool syntax(error_code e);
  bool wrongKind(std::string_view expected, json_type got);
  bool fail(std::string message);

  // Context for error messages: the record and key being read.
  const char* record_ = "span list";
  std::string_view key_;

  const char* end_;
  std::string scratch_;  // unescaped text of escaped strings
  std::string keyScratch_;
  std::string error_;

  // The records of a message may take at most this many times the memory of
  // its text: far above any real trace (about two), it stops a payload of
  // empty records ("[{},{},...]") from growing a hundredfold in memory.
  static constexpr size_t kAmplification = 16;
  static constexpr size_t kBaseBudget = 64 * 1024;
  size_t budget_;
};

bool SpanReader::charge(size_t bytes) {
  if (bytes > budget_) {
    key_ = {};
    record_ = "span list";
    return fail("too many records for the size of the payload");
  }
  budget_ -= bytes;
  return true;
}

bool SpanReader::fail(std::string message) {
  if (error_.empty()) {
    error_ = key_.empty() ? gl::sprintf("json: %s: %s", record_, message)
                          : gl::sprintf("json: %s %q: %s", record_, key_, message);
  }
  return false;
}

bool SpanReader::syntax(error_code e) { return fail(simdjson::error_message(e)); }

bool SpanReader::wrongKind(std::string_view expected, json_type got) {
  return fail(gl::sprintf("expected %s, got %s", expected, json::kindName(got)));
}

bool SpanReader::kindOf(od::value& v, json_type& t) {
  error_code e = v.type().get(t);
  return e == SUCCESS || syntax(e);
}

bool SpanReader::consumeNull(od::value& v) {
  bool isNull = false;
  error_code e = v.is_null().get(isNull);
  if (e != SUCCESS) return syntax(e);
  if (!isNull) return fail("invalid literal");
  return true;
}

bool SpanReader::openObject(od::value& v, od::object& o, bool& isNull) {
  json_type t;
  if (!kindOf(v, t)) return false;
  isNull = t == json_type::null;
  if (isNull) return consumeNull(v);
  if (t != json_type::object) return wrongKind("object", t);
  error_code e = v.get_object().get(o);
  return e == SUCCESS || syntax(e);
}

bool SpanReader::openArray(od::value& v, od::array& a, bool& isNull) {
  json_type t;
  if (!kindOf(v, t)) return false;
  isNull = t == json_type::null;
  if (isNull) return consumeNull(v);
  if (t != json_type::array) return wrongKind("array", t);
  error_code e = v.get_array().get(a);
  return e == SUCCESS || syntax(e);
}

bool SpanReader::readKey(od::field& f, std::string_view& key) {
  bool escaped;
  key = stringBody(f.key().raw(), end_, escaped);
  if (!escaped) return true;
  if (!unescape(key, keyScratch_)) return fail("invalid escape in key");
  key = keyScratch_;
  return true;
}

bool SpanReader::readString(od::value v, std::string& out) {
  simdjson::ondemand::raw_json_string raw;
  if (v.get_raw_json_string().get(raw) != SUCCESS) {
    json_type t;
    return kindOf(v, t) && wrongKind("string", t);
  }
  bool escaped;
  std::string_view body = stringBody(raw.raw(), end_, escaped);
  if (!escaped) {
    out.assign(body);
    return true;
  }
  if (!unescape(body, out)) return fail("invalid escape in string");
  return true;
}

bool SpanReader::readUint(od::value v, uint64_t max, uint64_t& out) {
  uint64_t x = 0;
  if (v.get_uint64().get(x) == SUCCESS && x <= max) {
    out = x;
    return true;
  }
  json_type t;
  if (!kindOf(v, t)) return false;
  if (t != json_type::number) return wrongKind("unsigned integer", t);
  return fail(gl::sprintf("%s is not an unsigned integer up to %d", numberToken(v), max));
}

bool SpanReader::readInt(od::value v, int64_t& out) {
  int64_t x = 0;
  if (v.get_int64().get(x) == SUCCESS) {
    out = x;
    return true;
  }
  json_type t;
  if (!kindOf(v, t)) return false;
  if (t != json_type::number) return wrongKind("integer", t);
  return fail(gl::sprintf("%s is not a 64-bit integer", numberToken(v)));
}

bool SpanReader::skipValue(od::value v) {
  json_type t;
  if (!kindOf(v, t)) return false;
  error_code e = SUCCESS;
  switch (t) {
    case json_type::object: {
      od::object o;
      if ((e = v.get_object().get(o)) != SUCCESS) break;
      for (auto fr : o) {
        od::field f;
        if ((e = std::move(fr).get(f)) != SUCCESS) break;
        // Checked into a string of its own: the key in the error context
        // may live in keyScratch_.
        bool escaped;
        std::string_view key = stringBody(f.key().raw(), end_, escaped);
        std::string unescaped;
        if (escaped && !unescape(key, unescaped)) return fail("invalid escape in key");
        if (!skipValue(f.value())) return false;
      }
      break;
    }
    case json_type::array: {
      od::array a;
      if ((e = v.get_array().get(a)) != SUCCESS) break;
      for (auto er : a) {
        od::value elem;
        if ((e = std::move(er).get(elem)) != SUCCESS) break;
        if (!skipValue(elem)) return false;
      }
      break;
    }
    case json_type::string: {
      std::string ignored;
      return readString(v, ignored);
    }
    case json_type::number: {
      od::number n;
      e = v.get_number().get(n);
      break;
    }
    case json_type::boolean: {
      bool b;
      e = v.get_bool().get(b);
      break;
    }
    case json_type::null:
      return consumeNull(v);
  }
  return e == SUCCESS || syntax(e);
}

bool SpanReader::readSpan(od::value v, TraceSpan& s) {
  od::object o;
  bool isNull;
  record_ = "span";
  key_ = {};
  if (!openObject(v, o, isNull)) return false;
  if (isNull) return true;
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    record_ = "span";
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    od::value val = f.value();
    if (startsNull(val)) {
      if (!consumeNull(val)) return false;
      continue;
    }
    bool ok;
    switch (key.size()) {
      case 1:
        switch (key[0]) {
          case 's':
            ok = readString(val, s.SpanId);
            break;
          case 't':
            ok = readString(val, s.TraceId);
            break;
          case 'p':
            ok = readString(val, s.ParentSpanId);
            break;
          case 'd':
            ok = readUint(val, UINT64_MAX, s.Duration);
            break;
          case 'n':
            ok = readString(val, s.Name);
            break;
          case 'l': {
            uint64_t x = 0;
            ok = readUint(val, UINT32_MAX, x);
            s.KnowsAboutLayerApi = static_cast<uint32_t>(x);
            break;
          }
          case 'e':
            ok = readEvents(val, s.Events);
            break;
          case 'b': {
            SpanBatch b;
            ok = readBatch(val, b);
            s.Batching = b;
            break;
          }
          case 'a':
            ok = readAnnotations(val, s.Annotations);
            break;
          default:
            ok = skipValue(val);
        }
        break;
      case 2:
        if (key == "ts") {
          ok = readUint(val, UINT64_MAX, s.Timestamp);
        } else if (key == "ms") {
          ok = readUint(val, UINT64_MAX, s.MemoryStart);
        } else if (key == "mc") {
          ok = readUint(val, UINT64_MAX, s.MemoryChange);
        } else if (key == "ec") {
          uint64_t x = 0;
          ok = readUint(val, UINT32_MAX, x);
          s.ErrorCount = static_cast<uint32_t>(x);
        } else {
          ok = skipValue(val);
        }
        break;
      case 4:
        ok = key == "data" ? readCallgraph(val, s.Callgraph) : skipValue(val);
        break;
      case 5:
        ok = key == "stack" ? readStacks(val, s.Stack) : skipValue(val);
        break;
      default:
        ok = skipValue(val);
    }
    if (!ok) return false;
  }
  return true;
}

bool SpanReader::readEvents(od::value v, std::vector<SpanEvent>& out) {
  od::array a;
  bool isNull;
  if (!openArray(v, a, isNull)) return false;
  out.clear();  // a repeated key replaces the earlier list
  if (isNull) return true;
  for (auto er : a) {
    od::value elem;
    error_code e = std::move(er).get(elem);
    if (e != SUCCESS) return syntax(e);
    if (out.empty()) out.reserve(4);
    if (!charge(sizeof(SpanEvent)) || !readEvent(elem, out.emplace_back())) return false;
  }
  return true;
}

bool SpanReader::readEvent(od::value v, SpanEvent& ev) {
  od::object o;
  bool isNull;
  record_ = "event";
  key_ = {};
  if (!openObject(v, o, isNull)) return false;
  if (isNull) return true;
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    record_ = "event";
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    od::value val = f.value();
    if (startsNull(val)) {
      if (!consumeNull(val)) return false;
      continue;
    }
    bool ok;
    if (key == "v") {
      ok = readString(val, ev.Name);
    } else if (key == "t") {
      ok = readUint(val, UINT64_MAX, ev.Timestamp);
    } else if (key == "d") {
      ok = readUint(val, UINT64_MAX, ev.Duration);
    } else if (key == "ms") {
      ok = readUint(val, UINT64_MAX, ev.MemoryStart);
    } else if (key == "mc") {
      ok = readUint(val, UINT64_MAX, ev.MemoryChange);
    } else if (key == "c") {
      uint64_t x = 0;
      ok = readUint(val, UINT8_MAX, x);
      ev.Category = static_cast<uint8_t>(x);
    } else {
      ok = skipValue(val);
    }
    if (!ok) return false;
  }
  return true;
}

bool SpanReader::readBatch(od::value v, SpanBatch& b) {
  od::object o;
  bool isNull;
  record_ = "batch";
  key_ = {};
  if (!openObject(v, o, isNull)) return false;
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    od::value val = f.value();
    if (startsNull(val)) {
      if (!consumeNull(val)) return false;
      continue;
    }
    bool ok;
    if (key == "s") {
      ok = readUint(val, UINT64_MAX, b.Count);
    } else if (key == "d") {
      ok = readUint(val, UINT64_MAX, b.Duration);
    } else {
      ok = skipValue(val);
    }
    if (!ok) return false;
  }
  return true;
}

bool SpanReader::readStacks(od::value v, std::vector<Stack>& out) {
  od::array a;
  bool isNull;
  if (!openArray(v, a, isNull)) return false;
  out.clear();  // a repeated key replaces the earlier list
  if (isNull) return true;
  for (auto er : a) {
    od::value elem;
    error_code e = std::move(er).get(elem);
    if (e != SUCCESS) return syntax(e);
    if (out.empty()) out.reserve(4);
    if (!charge(sizeof(Stack)) || !readStack(elem, out.emplace_back())) return false;
  }
  return true;
}

bool SpanReader::readStack(od::value v, Stack& s) {
  od::object o;
  bool isNull;
  record_ = "stack frame";
  key_ = {};
  if (!openObject(v, o, isNull)) return false;
  if (isNull) return true;
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    record_ = "stack frame";
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    od::value val = f.value();
    if (startsNull(val)) {
      if (!consumeNull(val)) return false;
      continue;
    }
    bool ok;
    if (key == "function") {
      ok = readString(val, s.Function);
    } else if (key == "class") {
      ok = readString(val, s.Class);
    } else if (key == "file") {
      ok = readString(val, s.File);
    } else if (key == "line") {
      ok = readInt(val, s.Line);
    } else if (key == "type") {
      ok = readString(val, s.Type);
    } else if (key == "previousException") {
      PreviousExceptionInfo p;
      ok = readPrevious(val, p);
      s.PreviousException = std::move(p);
    } else {
      ok = skipValue(val);
    }
    if (!ok) return false;
  }
  return true;
}

bool SpanReader::readPrevious(od::value v, PreviousExceptionInfo& p) {
  od::object o;
  bool isNull;
  record_ = "previous exception";
  key_ = {};
  if (!openObject(v, o, isNull)) return false;
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    od::value val = f.value();
    if (startsNull(val)) {
      if (!consumeNull(val)) return false;
      continue;
    }
    bool ok;
    if (key == "type") {
      ok = readString(val, p.Type);
    } else if (key == "message") {
      ok = readString(val, p.Message);
    } else if (key == "code") {
      ok = readInt(val, p.Code);
    } else {
      ok = skipValue(val);
    }
    if (!ok) return false;
  }
  return true;
}

bool SpanReader::readCallgraph(od::value v, CallgraphMap& out) {
  od::object o;
  bool isNull;
  if (!openObject(v, o, isNull)) return false;
  CallgraphMap::storage_type& entries = callgraphScratch();
  entries.clear();
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    record_ = "call graph";
    key_ = {};
    if (!readKey(f, key)) return false;
    if (!charge(sizeof(CallgraphMap::value_type))) return false;
    auto& entry = entries.emplace_back(std::string(key), CallgraphEntry{});
    if (!readCallgraphEntry(f.value(), entry.second)) return false;
  }
  // An empty object is the same as no call graph; a repeated key replaces.
  out = CallgraphMap::fromUnsorted(entries);
  return true;
}

bool SpanReader::readCallgraphEntry(od::value v, CallgraphEntry& c) {
  od::object o;
  bool isNull;
  record_ = "call graph entry";
  key_ = {};
  if (!openObject(v, o, isNull)) return false;
  if (isNull) return true;
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    od::value val = f.value();
    if (startsNull(val)) {
      if (!consumeNull(val)) return false;
      continue;
    }
    bool ok;
    if (key == "ct") {
      ok = readInt(val, c.Ct);
    } else if (key == "wt") {
      ok = readInt(val, c.Wt);
    } else if (key == "pmu") {
      ok = readInt(val, c.Mem);
    } else {
      ok = skipValue(val);
    }
    if (!ok) return false;
  }
  return true;
}

bool SpanReader::readAnnotations(od::value v, StringMap& out) {
  od::object o;
  bool isNull;
  if (!openObject(v, o, isNull)) return false;
  StringMap::storage_type& entries = annotationScratch();
  entries.clear();
  for (auto fr : o) {
    od::field f;
    error_code e = std::move(fr).get(f);
    if (e != SUCCESS) return syntax(e);
    std::string_view key;
    record_ = "annotations";
    key_ = {};
    if (!readKey(f, key)) return false;
    key_ = key;
    if (!charge(sizeof(StringMap::value_type))) return false;
    auto& entry = entries.emplace_back(std::string(key), std::string());
    // Every annotation value is a string; null is not accepted here.
    if (!readString(f.value(), entry.second)) return false;
  }
  out = StringMap::fromUnsorted(entries);
  return true;
}

Status SpanReader::readDocument(od::document& doc, std::string_view text, TraceSpanList& out) {
  json_type t;
  error_code e = doc.type().get(t);
  if (e != SUCCESS) {
    syntax(e);
    return gl::fail(std::move(error_));
  }
  if (t == json_type::null) {
    // simdjson's root scalar check is strict about trailing blanks, so the
    // root literal is checked here: "null" and nothing but blanks around it.
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text != "null") return gl::fail("json: invalid character after top-level value");
    out.clear();
    return {};
  }
  if (t != json_type::array) {
    wrongKind("array", t);
    return gl::fail(std::move(error_));
  }
  od::array a;
  if ((e = doc.get_array().get(a)) != SUCCESS) {
    syntax(e);
    return gl::fail(std::move(error_));
  }
  // Room for the spans of a typical payload (a span takes a few hundred
  // bytes of text), so the list rarely grows while it is filled.
  out.reserve(std::min<size_t>(text.size() / 256 + 1, 4096));
  size_t index = 0;
  for (auto er : a) {
    od::value elem;
    if ((e = std::move(er).get(elem)) != SUCCESS) {
      syntax(e);
      return gl::fail(std::move(error_));
    }
    if (!charge(sizeof(TraceSpan)) || !readSpan(elem, out.emplace_back())) {
      return gl::fail(gl::sprintf("%s (span %d)", error_, index));
    }
    ++index;
  }
  // After the array only blanks may follow: any other byte leaves a token.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == SUCCESS) {
    return gl::fail("json: invalid character after top-level value");
  }
  return {};
}

// The payload with simdjson's padding behind it, in a per-thread buffer that
// is reused from message to message (no large allocation per trace). Bad
// UTF-8 is repaired first. A buffer left large by one huge payload is given
// back once payloads are small again.
simdjson::padded_string_view paddedInput(std::string_view payload) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  constexpr size_t kKeepLimit = 1 << 20;
  std::string repaired;
  std::string_view text = payload;
  if (!utf8::isValid(payload)) {
    repaired = utf8::repair(payload);
    text = repaired;
  }
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (capacity < need || (capacity > kKeepLimit && need * 4 < capacity)) {
    buffer.reset(new char[need]);
    capacity = need;
  }
  std::memcpy(buffer.get(), text.data(), text.size());
  std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer.get(), text.size(), capacity);
}

}  // namespace

Result<TraceSpanList> decodeSpanList(std::string_view payload) {
  thread_local od::parser parser;
  simdjson::padded_string_view input = paddedInput(payload);
  od::document doc;
  error_code e = parser.iterate(input).get(doc);
  if (e != SUCCESS) return fail(gl::sprintf("json: %s", simdjson::error_message(e)));
  TraceSpanList spans;
  SpanReader reader(input.data() + input.size() + simdjson::SIMDJSON_PADDING, input.size());
  Status st = reader.readDocument(doc, std::string_view(input.data(), input.size()), spans);
  if (!st) return Unexpected<Error>(st.error());
  return spans;
}

// ---- writing ----

void writeJson(json::Writer& w, const SpanEvent& e) {
  w.beginObject();
  w.field("v", e.Name);
  w.field("t", static_cast<unsigned long long>(e.Timestamp));
  w.field("d", static_cast<unsigned long long>(e.Duration));
  w.field("ms", static_cast<unsigned long long>(e.MemoryStart));
  w.field("mc", static_cast<unsigned long long>(e.MemoryChange));
  if (e.Category != 0) w.field("c", static_cast<unsigned>(e.Category));
  w.endObject();
}

void writeJson(json::Writer& w, const SpanBatch& b) {
  w.beginObject();
  w.field("s", static_cast<unsigned long long>(b.Count));
  w.field("d", static_cast<unsigned long long>(b.Duration));
  w.endObject();
}

void writeJson(json::Writer& w, const Stack& s) {
  w.beginObject();
  w.field("function", s.Function);
  w.field("class", s.Class);
  if (!s.File.empty()) w.field("file", s.File);
  if (s.Line != 0) w.field("line", static_cast<long long>(s.Line));
  if (!s.Type.empty()) w.field("type", s.Type);
  if (s.PreviousException) {
    w.key("previousException");
    writeJson(w, *s.PreviousException);
  }
  w.endObject();
}

void writeJson(json::Writer& w, const CallgraphEntry& c) {
  w.beginObject();
  w.field("ct", static_cast<long long>(c.Ct));
  w.field("wt", static_cast<long long>(c.Wt));
  if (c.Mem != 0) w.field("pmu", static_cast<long long>(c.Mem));
  w.endObject();
}

void writeJson(json::Writer& w, const TraceSpan& s) {
  w.beginObject();
  w.field("s", s.SpanId);
  w.field("t", s.TraceId);
  if (!s.ParentSpanId.empty()) w.field("p", s.ParentSpanId);
  w.field("ts", static_cast<unsigned long long>(s.Timestamp));
  w.field("d", static_cast<unsigned long long>(s.Duration));
  w.field("ms", static_cast<unsigned long long>(s.MemoryStart));
  w.field("mc", static_cast<unsigned long long>(s.MemoryChange));
  w.field("n", s.Name);
  w.field("l", static_cast<unsigned long long>(s.KnowsAboutLayerApi));
  if (!s.Events.empty()) {
    w.key("e");
    w.beginArray();
    for (const auto& e : s.Events) writeJson(w, e);
    w.endArray();
  }
  if (s.Batching) {
    w.key("b");
    writeJson(w, *s.Batching);
  }
  if (!s.Stack.empty()) {
    w.key("stack");
    w.beginArray();
    for (const auto& f : s.Stack) writeJson(w, f);
    w.endArray();
  }
  if (!s.Callgraph.empty()) {
    w.key("data");
    w.beginObject();
    for (const auto& [k, c] : s.Callgraph) {
      w.key(k);
      writeJson(w, c);
    }
    w.endObject();
  }
  if (s.ErrorCount != 0) w.field("ec", static_cast<unsigned long long>(s.ErrorCount));
  if (!s.Annotations.empty()) {
    w.key("a");
    w.beginObject();
    for (const auto& [k, v] : s.Annotations) w.field(k, v);
    w.endObject();
  }
  w.endObject();
}

std::string encodeSpanList(const TraceSpanList& spans) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& s : spans) writeJson(w, s);
  w.endArray();
  return out;
}

}  // namespace gl
