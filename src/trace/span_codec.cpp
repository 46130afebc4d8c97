// Span-list reader and writer.
//
// Reading: the payload is copied behind simdjson's padding (bad UTF-8
// repaired to U+FFFD first, when stage 1 reports it) and walked once with
// simdjson's on-demand parser; each record has its own routine that
// dispatches on the exact key text and writes straight into the record.
// Token boundaries come from stage 1: a string token reaches up to the next
// token, so its closing quote is found without scanning the string, and an
// object key ends at the last quote before the ':' in front of its value.
// Strings without escapes are copied straight from the input; the rare
// escaped ones go through unescape(). Values of unknown keys are walked and
// checked too, so a message is accepted only when it is one valid JSON
// value. The first problem stops the walk and becomes the decoding error.
//
// Writing: keys in wire order, empty fields dropped as the wire rules say.
#include "trace/span_codec.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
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

// The position of the first backslash in a key or string body of the input,
// or npos. Tested 16 bytes at a time: the input is followed by simdjson's
// padding, so a load that reaches past the end of the text stays inside the
// buffer.
[[gnu::always_inline]] inline size_t findBackslash(std::string_view s) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  for (size_t i = 0; i < s.size(); i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash)));
    if (s.size() - i < 16) hits &= (1u << (s.size() - i)) - 1;
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(hits));
  }
  return std::string_view::npos;
#else
  return s.find('\\');
#endif
}

// Tells whether keys and string bodies of the input hold a backslash. The
// reader asks in input order, so the input is searched ahead for the next
// backslash (memchr, once per stretch without one), and most texts are
// answered by comparing with its position.
class BackslashFinder {
 public:
  explicit BackslashFinder(std::string_view input) : from_(input.data()), end_(input.data() + input.size()) {}

  // `text` must be a view of the input.
  [[gnu::always_inline]] bool in(std::string_view text) {
    const char* begin = text.data();
    if (begin < from_) return findBackslash(text) != std::string_view::npos;  // behind the search
    if (next_ == nullptr || next_ < begin) {
      from_ = begin;
      const void* hit = std::memchr(begin, '\\', static_cast<size_t>(end_ - begin));
      next_ = hit != nullptr ? static_cast<const char*>(hit) : end_;
    }
    return next_ < begin + text.size();
  }

 private:
  const char* from_;  // where the last search began: no backslash in [from_, next_)
  const char* end_;
  const char* next_ = nullptr;  // the first backslash from from_ on, or end_
};

// The first byte of a value's token: tells its JSON kind before it is read.
[[gnu::always_inline]] inline char firstByte(od::value& v) { return v.raw_json_token().front(); }

// The text of a number token, for error messages.
std::string_view numberToken(od::value& v) {
  std::string_view token = v.raw_json_token();
  while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
  return token;
}

// The text between the quotes of a string token, escapes not decoded. A
// token runs up to the next one, and stage 1 leaves only blanks between a
// string's closing quote and the next token, so the last quote of the
// token closes the string.
[[gnu::always_inline]] inline std::string_view stringBody(std::string_view token) {
  size_t end = token.size();
  while (end > 2 && token[end - 1] != '"') --end;
  return token.substr(1, end - 2);
}

// The text of an object key as written, escapes not decoded. Between the
// key's closing quote and its value there are only blanks and the ':', so
// the closing quote is found by stepping back from the value's first byte.
[[gnu::always_inline]] inline std::string_view rawKey(od::field& f, const char* value) {
  const char* begin = f.key().raw();
  const char* p = value;
  do --p;
  while (*p != ':');
  do --p;
  while (*p != '"');  // the key's closing quote
  return std::string_view(begin, static_cast<size_t>(p - begin));
}

[[gnu::always_inline]] inline std::string_view rawKey(od::field& f) {
  return rawKey(f, f.value().raw_json_token().data());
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

// Writes the UTF-8 form of a code point that is no surrogate and at most
// U+10FFFF.
char* putUtf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Decodes the escapes of a JSON string body (a view of the input). A \u
// escape that names half of a surrogate pair without its other half
// becomes U+FFFD, like invalid UTF-8; an unknown escape is an error. No
// escape is shorter than the text it stands for, so the result is written
// straight into room for the whole body.
bool unescape(std::string_view body, std::string& out) {
  bool ok = true;
  out.resize_and_overwrite(body.size(), [&](char* begin, size_t) -> size_t {
    char* p = begin;
    size_t i = 0;
    while (i < body.size()) {
      size_t bs = findBackslash(body.substr(i));
      size_t run = bs == std::string_view::npos ? body.size() - i : bs;
      std::memcpy(p, body.data() + i, run);
      p += run;
      i += run;
      if (i == body.size()) break;
      if (i + 1 == body.size()) {
        ok = false;
        return 0;
      }
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *p++ = e;
          break;
        case 'b':
          *p++ = '\b';
          break;
        case 'f':
          *p++ = '\f';
          break;
        case 'n':
          *p++ = '\n';
          break;
        case 'r':
          *p++ = '\r';
          break;
        case 't':
          *p++ = '\t';
          break;
        case 'u': {
          char32_t cp;
          if (!readHex4(body, i, cp)) {
            ok = false;
            return 0;
          }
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
          p = putUtf8(p, cp);
          break;
        }
        default:
          ok = false;
          return 0;
      }
    }
    return static_cast<size_t>(p - begin);
  });
  return ok;
}

// The keys of each record, matched on the unescaped key text.
enum class SpanKey { Unknown, S, T, P, Ts, D, Ms, Mc, N, L, E, B, Stack, Data, Ec, A };
enum class EventKey { Unknown, V, T, D, Ms, Mc, C };
enum class BatchKey { Unknown, S, D };
enum class StackKey { Unknown, Function, Class, File, Line, Type, PreviousException };
enum class PreviousKey { Unknown, Type, Message, Code };
enum class CallgraphKey { Unknown, Ct, Wt, Pmu };

[[gnu::always_inline]] inline SpanKey spanKey(std::string_view k) {
  switch (k.size()) {
    case 1:
      switch (k[0]) {
        case 's': return SpanKey::S;
        case 't': return SpanKey::T;
        case 'p': return SpanKey::P;
        case 'd': return SpanKey::D;
        case 'n': return SpanKey::N;
        case 'l': return SpanKey::L;
        case 'e': return SpanKey::E;
        case 'b': return SpanKey::B;
        case 'a': return SpanKey::A;
      }
      break;
    case 2:
      if (k == "ts") return SpanKey::Ts;
      if (k == "ms") return SpanKey::Ms;
      if (k == "mc") return SpanKey::Mc;
      if (k == "ec") return SpanKey::Ec;
      break;
    case 4:
      if (k == "data") return SpanKey::Data;
      break;
    case 5:
      if (k == "stack") return SpanKey::Stack;
      break;
  }
  return SpanKey::Unknown;
}

[[gnu::always_inline]] inline EventKey eventKey(std::string_view k) {
  if (k == "v") return EventKey::V;
  if (k == "t") return EventKey::T;
  if (k == "d") return EventKey::D;
  if (k == "ms") return EventKey::Ms;
  if (k == "mc") return EventKey::Mc;
  if (k == "c") return EventKey::C;
  return EventKey::Unknown;
}

[[gnu::always_inline]] inline BatchKey batchKey(std::string_view k) {
  if (k == "s") return BatchKey::S;
  if (k == "d") return BatchKey::D;
  return BatchKey::Unknown;
}

[[gnu::always_inline]] inline StackKey stackKey(std::string_view k) {
  if (k == "function") return StackKey::Function;
  if (k == "class") return StackKey::Class;
  if (k == "file") return StackKey::File;
  if (k == "line") return StackKey::Line;
  if (k == "type") return StackKey::Type;
  if (k == "previousException") return StackKey::PreviousException;
  return StackKey::Unknown;
}

[[gnu::always_inline]] inline PreviousKey previousKey(std::string_view k) {
  if (k == "type") return PreviousKey::Type;
  if (k == "message") return PreviousKey::Message;
  if (k == "code") return PreviousKey::Code;
  return PreviousKey::Unknown;
}

[[gnu::always_inline]] inline CallgraphKey callgraphKey(std::string_view k) {
  if (k == "ct") return CallgraphKey::Ct;
  if (k == "wt") return CallgraphKey::Wt;
  if (k == "pmu") return CallgraphKey::Pmu;
  return CallgraphKey::Unknown;
}

// The entries of a map are first collected as views in a per-thread
// scratch vector: keys and texts point into the input, or into
// EscapedTexts for the few that held escapes. Then the map is built with
// storage of exactly its size, and the strings of the entries it keeps are
// made once, in their place.
template <class V>
struct PendingEntry {
  std::string_view key;
  V value;
};

std::vector<PendingEntry<std::string_view>>& annotationScratch() {
  thread_local std::vector<PendingEntry<std::string_view>> scratch;
  return scratch;
}
std::vector<PendingEntry<CallgraphEntry>>& callgraphScratch() {
  thread_local std::vector<PendingEntry<CallgraphEntry>> scratch;
  return scratch;
}

// Unescaped keys and texts of the map being read. A deque keeps its
// strings in place, so views of them stay valid while the map is read.
class EscapedTexts {
 public:
  void clear() { used_ = 0; }
  std::string& next() {
    if (used_ == texts_.size()) texts_.emplace_back();
    return texts_[used_++];
  }

 private:
  std::deque<std::string> texts_;
  size_t used_ = 0;
};

EscapedTexts& escapedTexts() {
  thread_local EscapedTexts texts;
  return texts;
}

class SpanReader {
 public:
  explicit SpanReader(std::string_view input)
      : backslashes_(input), budget_(kAmplification * input.size() + kBaseBudget) {}

  Status readDocument(od::document& doc, std::string_view text, TraceSpanList& out);

 private:
  // Each read routine returns false after recording the error. The nested
  // records and maps stay out of line, so that the loop over a span's
  // fields stays small.
  bool readSpan(od::value& v, TraceSpan& s);
  [[gnu::noinline]] bool readEvents(od::value& v, std::vector<SpanEvent>& out);
  bool readEvent(od::value& v, SpanEvent& e);
  [[gnu::noinline]] bool readBatch(od::value& v, std::optional<SpanBatch>& out);
  [[gnu::noinline]] bool readStacks(od::value& v, std::vector<Stack>& out);
  bool readStack(od::value& v, Stack& s);
  bool readPrevious(od::value& v, PreviousExceptionInfo& p);
  [[gnu::noinline]] bool readCallgraph(od::value& v, CallgraphMap& out);
  bool readCallgraphEntry(od::value& v, CallgraphEntry& e);
  [[gnu::noinline]] bool readAnnotations(od::value& v, StringMap& out);

  // A record: JSON null leaves it empty, a field whose value is null is
  // absent; onField(match(key), value) is called for every other field.
  template <class Match, class OnField>
  bool readRecord(od::value& v, const char* record, Match match, OnField&& onField);
  // A map: onEntry(key, value) for every entry, null values included. Keys
  // with escapes are unescaped into escapedTexts(), which is cleared when a
  // map begins, so views of a map's keys stay valid until it is built.
  template <class OnEntry>
  bool readMap(od::value& v, const char* record, OnEntry&& onEntry);
  // A list: onElement(value) for every element.
  template <class OnElement>
  bool readList(od::value& v, OnElement&& onElement);
  // Records of a list; a later list replaces an earlier one.
  template <class T, class ReadOne>
  bool readRecords(od::value& v, std::vector<T>& out, ReadOne readOne);

  // The unescaped text of a key that holds escapes (in `into`), or a null
  // view after recording an invalid escape.
  std::string_view unescapeKey(std::string_view raw, std::string& into);
  bool readBody(od::value& v, std::string_view& body);
  bool readString(od::value& v, std::string& out);
  bool readText(od::value& v, std::string_view& out);
  bool readId(od::value& v, IdText& out);
  [[gnu::noinline]] bool readEscaped(std::string_view body, std::string& out);
  template <class T>
  bool readUnsigned(od::value& v, T& out);
  bool readInt(od::value& v, int64_t& out);
  // The errors of readUnsigned() and readInt().
  [[gnu::noinline]] bool notUnsigned(od::value& v, uint64_t max);
  [[gnu::noinline]] bool notInt(od::value& v);
  bool consumeNull(od::value& v);
  // Walks a value of an unknown key, checking that it is valid JSON.
  bool skipValue(od::value& v);

  // Counts the memory of one more record against the budget.
  bool charge(size_t bytes);

  bool syntax(error_code e);
  bool wrongKind(std::string_view expected, od::value& v);
  bool fail(std::string message);

  // Context for error messages: the record and key being read.
  const char* record_ = "span list";
  std::string_view key_;

  BackslashFinder backslashes_;
  std::string keyScratch_;   // unescaped text of an escaped key
  std::string idScratch_;    // unescaped text of an escaped id
  std::string skipScratch_;  // escapes checked inside skipped values
  std::string error_;

  // The records of a message may take at most this many times the memory of
  // its text: far above any real trace (about two), it stops a payload of
  // empty records ("[{},{},...]") from growing a hundredfold in memory.
  static constexpr size_t kAmplification = 16;
  static constexpr size_t kBaseBudget = 64 * 1024;
  size_t budget_;
};

inline bool SpanReader::charge(size_t bytes) {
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

// A value of another kind than expected, or no valid value at all.
bool SpanReader::wrongKind(std::string_view expected, od::value& v) {
  json_type t;
  error_code e = v.type().get(t);
  if (e != SUCCESS) return syntax(e);
  return fail(gl::sprintf("expected %s, got %s", expected, json::kindName(t)));
}

bool SpanReader::consumeNull(od::value& v) {
  bool isNull = false;
  error_code e = v.is_null().get(isNull);
  if (e != SUCCESS) return syntax(e);
  if (!isNull) return fail("invalid literal");
  return true;
}

std::string_view SpanReader::unescapeKey(std::string_view raw, std::string& into) {
  if (unescape(raw, into)) return into;
  fail("invalid escape in key");
  return {};
}

// Keys are matched on their raw text first: a known key has no escapes, so
// a match is exact. Only a key that matches nothing and holds a backslash
// is unescaped and matched again.
template <class Match, class OnField>
bool SpanReader::readRecord(od::value& v, const char* record, Match match, OnField&& onField) {
  char first = firstByte(v);
  if (first == 'n') return consumeNull(v);
  if (first != '{') return wrongKind("object", v);
  od::object o;
  error_code e = v.get_object().get(o);
  if (e != SUCCESS) return syntax(e);
  for (auto field : o) {
    if ((e = field.error()) != SUCCESS) return syntax(e);
    od::field& f = field.value_unsafe();
    record_ = record;
    od::value& val = f.value();
    const char* value = val.raw_json_token().data();
    std::string_view key = rawKey(f, value);
    auto k = match(key);
    if (k == decltype(k)::Unknown && backslashes_.in(key)) {
      key_ = {};
      key = unescapeKey(key, keyScratch_);
      if (key.data() == nullptr) return false;
      k = match(key);
    }
    key_ = key;
    if (*value == 'n') {
      if (!consumeNull(val)) return false;
      continue;
    }
    if (!onField(k, val)) return false;
  }
  return true;
}

template <class OnEntry>
bool SpanReader::readMap(od::value& v, const char* record, OnEntry&& onEntry) {
  if (firstByte(v) != '{') return wrongKind("object", v);
  od::object o;
  error_code e = v.get_object().get(o);
  if (e != SUCCESS) return syntax(e);
  escapedTexts().clear();
  for (auto field : o) {
    if ((e = field.error()) != SUCCESS) return syntax(e);
    od::field& f = field.value_unsafe();
    record_ = record;
    key_ = {};
    std::string_view key = rawKey(f);
    if (backslashes_.in(key) && (key = unescapeKey(key, escapedTexts().next())).data() == nullptr) return false;
    if (!onEntry(key, f.value())) return false;
  }
  return true;
}

template <class OnElement>
bool SpanReader::readList(od::value& v, OnElement&& onElement) {
  if (firstByte(v) != '[') return wrongKind("array", v);
  od::array a;
  error_code e = v.get_array().get(a);
  if (e != SUCCESS) return syntax(e);
  for (auto elem : a) {
    if ((e = elem.error()) != SUCCESS) return syntax(e);
    if (!onElement(elem.value_unsafe())) return false;
  }
  return true;
}

template <class T, class ReadOne>
bool SpanReader::readRecords(od::value& v, std::vector<T>& out, ReadOne readOne) {
  out.clear();
  return readList(v, [&](od::value& elem) {
    if (out.empty()) out.reserve(4);
    return charge(sizeof(T)) && (this->*readOne)(elem, out.emplace_back());
  });
}

// Strings and numbers are read inline by the record routines; only the
// rare cases (escapes, wrong kinds, out of range) leave the fast path.

// The body of a string value, escapes not decoded; the value is consumed.
[[gnu::always_inline]] inline bool SpanReader::readBody(od::value& v, std::string_view& body) {
  std::string_view token = v.raw_json_token();
  if (token.front() != '"') [[unlikely]] return wrongKind("string", v);
  od::raw_json_string raw;
  error_code e = v.get_raw_json_string().get(raw);
  if (e != SUCCESS) [[unlikely]] return syntax(e);
  body = stringBody(token);
  return true;
}

[[gnu::always_inline]] inline bool SpanReader::readString(od::value& v, std::string& out) {
  std::string_view body;
  if (!readBody(v, body)) return false;
  if (backslashes_.in(body)) return readEscaped(body, out);
  out.assign(body);
  return true;
}

// The text of a string as a view: of the input, or of escapedTexts() when
// it holds escapes.
[[gnu::always_inline]] inline bool SpanReader::readText(od::value& v, std::string_view& out) {
  if (!readBody(v, out)) return false;
  if (!backslashes_.in(out)) return true;
  std::string& text = escapedTexts().next();
  if (!readEscaped(out, text)) return false;
  out = text;
  return true;
}

[[gnu::always_inline]] inline bool SpanReader::readId(od::value& v, IdText& out) {
  std::string_view body;
  if (!readBody(v, body)) return false;
  if (!backslashes_.in(body)) {
    out.assign(body);
    return true;
  }
  if (!readEscaped(body, idScratch_)) return false;
  out.assign(idScratch_);
  return true;
}

bool SpanReader::readEscaped(std::string_view body, std::string& out) {
  if (!unescape(body, out)) return fail("invalid escape in string");
  return true;
}

template <class T>
[[gnu::always_inline]] inline bool SpanReader::readUnsigned(od::value& v, T& out) {
  uint64_t x = 0;
  if (v.get_uint64().get(x) == SUCCESS && x <= std::numeric_limits<T>::max()) [[likely]] {
    out = static_cast<T>(x);
    return true;
  }
  return notUnsigned(v, std::numeric_limits<T>::max());
}

bool SpanReader::notUnsigned(od::value& v, uint64_t max) {
  json_type t;
  error_code e = v.type().get(t);
  if (e != SUCCESS) return syntax(e);
  if (t != json_type::number) return wrongKind("unsigned integer", v);
  return fail(gl::sprintf("%s is not an unsigned integer up to %d", numberToken(v), max));
}

[[gnu::always_inline]] inline bool SpanReader::readInt(od::value& v, int64_t& out) {
  int64_t x = 0;
  if (v.get_int64().get(x) == SUCCESS) [[likely]] {
    out = x;
    return true;
  }
  return notInt(v);
}

bool SpanReader::notInt(od::value& v) {
  json_type t;
  error_code e = v.type().get(t);
  if (e != SUCCESS) return syntax(e);
  if (t != json_type::number) return wrongKind("integer", v);
  return fail(gl::sprintf("%s is not a 64-bit integer", numberToken(v)));
}

bool SpanReader::skipValue(od::value& v) {
  error_code e = SUCCESS;
  switch (firstByte(v)) {
    case '{': {
      od::object o;
      if ((e = v.get_object().get(o)) != SUCCESS) break;
      for (auto field : o) {
        if ((e = field.error()) != SUCCESS) break;
        od::field& f = field.value_unsafe();
        // Checked into a string of its own: the key in the error context
        // may live in keyScratch_.
        std::string_view key = rawKey(f);
        if (backslashes_.in(key) && !unescape(key, skipScratch_)) return fail("invalid escape in key");
        if (!skipValue(f.value())) return false;
      }
      break;
    }
    case '[': {
      od::array a;
      if ((e = v.get_array().get(a)) != SUCCESS) break;
      for (auto elem : a) {
        if ((e = elem.error()) != SUCCESS) break;
        if (!skipValue(elem.value_unsafe())) return false;
      }
      break;
    }
    case '"': {
      std::string_view body = stringBody(v.raw_json_token());
      od::raw_json_string raw;
      if ((e = v.get_raw_json_string().get(raw)) != SUCCESS) break;
      if (backslashes_.in(body) && !unescape(body, skipScratch_)) return fail("invalid escape in string");
      break;
    }
    case 't':
    case 'f': {
      bool b;
      e = v.get_bool().get(b);
      break;
    }
    case 'n':
      return consumeNull(v);
    default: {
      json_type t;
      if ((e = v.type().get(t)) != SUCCESS) break;
      od::number n;
      e = v.get_number().get(n);
      break;
    }
  }
  return e == SUCCESS || syntax(e);
}

bool SpanReader::readSpan(od::value& v, TraceSpan& s) {
  return readRecord(v, "span", spanKey, [&](SpanKey key, od::value& val) {
    switch (key) {
      case SpanKey::S:
        return readId(val, s.SpanId);
      case SpanKey::T:
        return readId(val, s.TraceId);
      case SpanKey::P:
        return readId(val, s.ParentSpanId);
      case SpanKey::Ts:
        return readUnsigned(val, s.Timestamp);
      case SpanKey::D:
        return readUnsigned(val, s.Duration);
      case SpanKey::Ms:
        return readUnsigned(val, s.MemoryStart);
      case SpanKey::Mc:
        return readUnsigned(val, s.MemoryChange);
      case SpanKey::N:
        return readString(val, s.Name);
      case SpanKey::L:
        return readUnsigned(val, s.KnowsAboutLayerApi);
      case SpanKey::E:
        return readEvents(val, s.Events);
      case SpanKey::B:
        return readBatch(val, s.Batching);
      case SpanKey::Stack:
        return readStacks(val, s.Stack);
      case SpanKey::Data:
        return readCallgraph(val, s.Callgraph);
      case SpanKey::Ec:
        return readUnsigned(val, s.ErrorCount);
      case SpanKey::A:
        return readAnnotations(val, s.Annotations);
      case SpanKey::Unknown:
        break;
    }
    return skipValue(val);
  });
}

bool SpanReader::readEvent(od::value& v, SpanEvent& ev) {
  return readRecord(v, "event", eventKey, [&](EventKey key, od::value& val) {
    switch (key) {
      case EventKey::V:
        return readString(val, ev.Name);
      case EventKey::T:
        return readUnsigned(val, ev.Timestamp);
      case EventKey::D:
        return readUnsigned(val, ev.Duration);
      case EventKey::Ms:
        return readUnsigned(val, ev.MemoryStart);
      case EventKey::Mc:
        return readUnsigned(val, ev.MemoryChange);
      case EventKey::C:
        return readUnsigned(val, ev.Category);
      case EventKey::Unknown:
        break;
    }
    return skipValue(val);
  });
}

bool SpanReader::readEvents(od::value& v, std::vector<SpanEvent>& out) {
  return readRecords(v, out, &SpanReader::readEvent);
}

bool SpanReader::readStacks(od::value& v, std::vector<Stack>& out) {
  return readRecords(v, out, &SpanReader::readStack);
}

// A later "b" replaces an earlier one whole.
bool SpanReader::readBatch(od::value& v, std::optional<SpanBatch>& out) {
  SpanBatch& b = out.emplace();
  return readRecord(v, "batch", batchKey, [&](BatchKey key, od::value& val) {
    switch (key) {
      case BatchKey::S:
        return readUnsigned(val, b.Count);
      case BatchKey::D:
        return readUnsigned(val, b.Duration);
      case BatchKey::Unknown:
        break;
    }
    return skipValue(val);
  });
}

bool SpanReader::readStack(od::value& v, Stack& s) {
  return readRecord(v, "stack frame", stackKey, [&](StackKey key, od::value& val) {
    switch (key) {
      case StackKey::Function:
        return readString(val, s.Function);
      case StackKey::Class:
        return readString(val, s.Class);
      case StackKey::File:
        return readString(val, s.File);
      case StackKey::Line:
        return readInt(val, s.Line);
      case StackKey::Type:
        return readString(val, s.Type);
      case StackKey::PreviousException: {
        PreviousExceptionInfo p;
        bool ok = readPrevious(val, p);
        s.PreviousException = std::move(p);
        return ok;
      }
      case StackKey::Unknown:
        break;
    }
    return skipValue(val);
  });
}

bool SpanReader::readPrevious(od::value& v, PreviousExceptionInfo& p) {
  return readRecord(v, "previous exception", previousKey, [&](PreviousKey key, od::value& val) {
    switch (key) {
      case PreviousKey::Type:
        return readString(val, p.Type);
      case PreviousKey::Message:
        return readString(val, p.Message);
      case PreviousKey::Code:
        return readInt(val, p.Code);
      case PreviousKey::Unknown:
        break;
    }
    return skipValue(val);
  });
}

bool SpanReader::readCallgraphEntry(od::value& v, CallgraphEntry& c) {
  return readRecord(v, "call graph entry", callgraphKey, [&](CallgraphKey key, od::value& val) {
    switch (key) {
      case CallgraphKey::Ct:
        return readInt(val, c.Ct);
      case CallgraphKey::Wt:
        return readInt(val, c.Wt);
      case CallgraphKey::Pmu:
        return readInt(val, c.Mem);
      case CallgraphKey::Unknown:
        break;
    }
    return skipValue(val);
  });
}

bool SpanReader::readCallgraph(od::value& v, CallgraphMap& out) {
  auto& entries = callgraphScratch();
  entries.clear();
  bool ok = readMap(v, "call graph", [&](std::string_view key, od::value& val) {
    if (!charge(sizeof(CallgraphMap::value_type))) return false;
    auto& entry = entries.emplace_back(key, CallgraphEntry{});
    return readCallgraphEntry(val, entry.value);
  });
  // An empty object is the same as no call graph; a repeated key replaces.
  if (ok) {
    out.assignUnsorted(
        entries.size(), [&](size_t i) { return entries[i].key; }, [&](size_t i) { return entries[i].value; });
  }
  return ok;
}

bool SpanReader::readAnnotations(od::value& v, StringMap& out) {
  auto& entries = annotationScratch();
  entries.clear();
  bool ok = readMap(v, "annotations", [&](std::string_view key, od::value& val) {
    key_ = key;
    if (!charge(sizeof(StringMap::value_type))) return false;
    // Every annotation value is a string; null is not accepted here.
    std::string_view text;
    if (!readText(val, text)) return false;
    entries.push_back({key, text});
    return true;
  });
  if (ok) {
    out.assignUnsorted(
        entries.size(), [&](size_t i) { return entries[i].key; }, [&](size_t i) { return entries[i].value; });
  }
  return ok;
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
    fail(gl::sprintf("expected array, got %s", json::kindName(t)));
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
  for (auto elem : a) {
    if ((e = elem.error()) != SUCCESS) {
      syntax(e);
      return gl::fail(std::move(error_));
    }
    if (!charge(sizeof(TraceSpan)) || !readSpan(elem.value_unsafe(), out.emplace_back())) {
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

// The payload behind simdjson's padding, in a per-thread buffer that is
// reused from message to message (no large allocation per trace). A buffer
// left large by one huge payload is given back once payloads are small
// again.
simdjson::padded_string_view paddedInput(std::string_view text) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  constexpr size_t kKeepLimit = 1 << 20;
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
  // Stage 1 checks the UTF-8 of the whole text; only a payload that fails
  // it is repaired (bad bytes -> U+FFFD) and read again.
  std::string repaired;
  if (e == simdjson::UTF8_ERROR) {
    repaired = utf8::repair(payload);
    input = paddedInput(repaired);
    e = parser.iterate(input).get(doc);
  }
  if (e != SUCCESS) return fail(gl::sprintf("json: %s", simdjson::error_message(e)));
  TraceSpanList spans;
  SpanReader reader(std::string_view(input.data(), input.size()));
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
  if (!s.ParentSpanId.empty()) w.field("p", s.ParentSpanId.view());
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
