// Span-list reader and writer.
//
// Reading: the payload is copied behind simdjson's padding and indexed by
// simdjson's stage 1 (SIMD: UTF-8 check, string boundaries, the position of
// every structural byte and scalar; bad UTF-8 is repaired to U+FFFD and the
// text indexed again). The reader then walks that list of positions itself,
// once, checking the JSON grammar as it goes; each record has its own
// routine that dispatches on the exact key text and writes straight into
// the record. A string token reaches up to the next token, so its closing
// quote is found without scanning the string. Strings without escapes are
// copied straight from the input; the rare escaped ones go through
// unescape(). Integers are read from their digits with overflow checks.
// Values of unknown keys are walked and checked too (literals, the number
// grammar, escapes), so a message is accepted only when it is one valid
// JSON value. The first problem stops the walk and becomes the decoding
// error.
//
// Writing: keys in wire order, empty fields dropped as the wire rules say.
#include "trace/span_codec.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/printf.h"
#include "util/utf8.h"

namespace gl {

namespace {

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


// The text between the quotes of a string token, escapes not decoded. A
// token runs up to the next one, and stage 1 leaves only blanks between a
// string's closing quote and the next token (any other byte there starts a
// token of its own), so the last quote of the token closes the string.
[[gnu::always_inline]] inline std::string_view stringBody(std::string_view token) {
  size_t end = token.size();
  while (end > 2 && token[end - 1] != '"') --end;
  if (end < 2) [[unlikely]] return {};  // stage 1 only indexes closed strings
  return std::string_view(token.data() + 1, end - 2);
}

// A scalar token without the blanks that follow it.
std::string_view trimBlanks(std::string_view token) {
  while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
  return token;
}

bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    if (++i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

bool startsNumber(char c) { return c == '-' || isDigit(c); }

// The kind of the value whose token begins with c, for error messages; null
// for a byte that begins no value.
const char* kindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return startsNumber(c) ? "number" : nullptr;
  }
}

// Reads the digits of a plain base-10 integer token (no sign) into x: true
// when the token is nothing but digits without a leading zero (blanks may
// follow) and the value fits 64 bits.
[[gnu::always_inline]] inline bool readDigits(const char* p, const char* end, uint64_t& x) {
  if (p == end || !isDigit(*p)) return false;
  uint64_t v = static_cast<uint64_t>(*p++ - '0');
  if (v == 0) {
    if (p != end && isDigit(*p)) return false;
  } else {
    while (p != end && isDigit(*p)) {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
        return false;
      }
      ++p;
    }
  }
  while (p != end && isBlank(*p)) ++p;
  if (p != end) return false;
  x = v;
  return true;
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

// The entries of the annotation map being read. A list of its own rather
// than a vector: appending stays a few instructions in the reading loop,
// and growing is out of line. Its room is kept from map to map, unless one
// huge map left it large.
class AnnotationList {
 public:
  [[gnu::always_inline]] void push(std::string_view key, std::string_view value) {
    if (size_ == capacity_) [[unlikely]] grow();
    items_[size_++] = {key, value};
  }
  void clear() {
    size_ = 0;
    if (capacity_ > kKeepLimit) {
      items_.reset();
      capacity_ = 0;
    }
  }
  size_t size() const { return size_; }
  const AnnotationView& operator[](size_t i) const { return items_[i]; }
  std::span<const AnnotationView> view() const { return {items_.get(), size_}; }
  void swap(AnnotationList& other) noexcept {
    items_.swap(other.items_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  [[gnu::noinline]] void grow() {
    size_t capacity = std::max<size_t>(64, capacity_ * 2);
    auto items = std::make_unique<AnnotationView[]>(capacity);
    std::copy_n(items_.get(), size_, items.get());
    items_ = std::move(items);
    capacity_ = capacity;
  }

  static constexpr size_t kKeepLimit = 4096;

  std::unique_ptr<AnnotationView[]> items_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

AnnotationList& annotationScratch() {
  thread_local AnnotationList scratch;
  return scratch;
}
// The first span's annotations while their map is not built yet.
AnnotationList& firstSpanScratch() {
  thread_local AnnotationList scratch;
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
  // Swaps the texts, each staying where it is.
  void swap(EscapedTexts& other) noexcept {
    texts_.swap(other.texts_);
    std::swap(used_, other.used_);
  }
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
// Those of the first span's annotations while their map is not built yet
// (swapping deques keeps every string where it is).
EscapedTexts& firstSpanTexts() {
  thread_local EscapedTexts texts;
  return texts;
}

// Stage 1 of simdjson on its own: it checks the UTF-8 of the text, finds
// the strings and lists the position of every structural byte ({ } [ ] , :)
// and of the first byte of every string and scalar. The reader walks that
// list itself and checks the grammar as it goes; no tape is built. The
// list is kept per thread and reused from message to message; one left
// large by a huge payload is given back once payloads are small again.
// Stage 1 is reached through simdjson's implementation interface (the one
// its own parsers use), so the SIMD kernel is the one chosen at run time
// for this CPU.
class Structurals {
 public:
  // `text` must be followed by simdjson's padding.
  error_code index(std::string_view text) {
    size_t need = text.size() + 1;
    if (!impl_ || impl_->capacity() < need || (impl_->capacity() > kKeepLimit && need * 4 < impl_->capacity())) {
      impl_.reset();
      // Powers of two while small, whole MiB above: the list takes four
      // bytes per byte of text.
      size_t capacity = need <= kKeepLimit ? std::bit_ceil(std::max(need, kMinCapacity))
                                           : (need + kKeepLimit - 1) / kKeepLimit * kKeepLimit;
      error_code e =
          simdjson::get_active_implementation()->create_dom_parser_implementation(capacity, kMaxDepth, impl_);
      if (e != SUCCESS) {
        impl_.reset();
        return e;
      }
    }
    if (text.empty()) return simdjson::EMPTY;
    return impl_->stage1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), simdjson::stage1_mode::regular);
  }

  // Positions of the structurals; behind the last one come two entries
  // holding the length of the text.
  const uint32_t* positions() const { return impl_->structural_indexes.get(); }
  uint32_t count() const { return impl_->n_structural_indexes; }

 private:
  static constexpr size_t kMinCapacity = 16 * 1024;
  static constexpr size_t kKeepLimit = 1 << 20;
  static constexpr size_t kMaxDepth = 1024;  // not used by stage 1; simdjson's default
  std::unique_ptr<simdjson::internal::dom_parser_implementation> impl_;
};

class SpanReader {
 public:
  // `input` is the padded text that `s` indexed.
  SpanReader(std::string_view input, const Structurals& s)
      : text_(input.data()),
        positions_(s.positions()),
        count_(s.count()),
        cursor_(positions_),
        backslashes_(input),
        budget_(kAmplification * input.size() + kBaseBudget) {}

  // With `hold`, a first span is read into *hold and joins `out` only when
  // a second one follows, so a lone span takes no list.
  Status readDocument(TraceSpanList& out, TraceSpan* hold = nullptr);
  // The number of spans read.
  size_t spanCount() const { return spanCount_; }

  // Leaves the first span's annotation map unbuilt: its entries stay in
  // firstSpanScratch() as views of the input and of firstSpanTexts() until
  // buildFirstSpanAnnotations() or until the caller is done with them.
  void deferFirstSpanAnnotations() { deferFirst_ = true; }
  // Whether the first span's annotation map is left unbuilt.
  bool firstSpanDeferred() const { return firstDeferred_; }
  void buildFirstSpanAnnotations(TraceSpan& first);

 private:
  // Each read routine reads the value at the cursor and moves past it, or
  // returns false after recording the error. The nested records and maps
  // stay out of line, so that the loop over a span's fields stays small.
  bool readSpan(TraceSpan& s);
  [[gnu::noinline]] bool readEvents(std::vector<SpanEvent>& out);
  bool readEvent(SpanEvent& e);
  [[gnu::noinline]] bool readBatch(std::optional<SpanBatch>& out);
  [[gnu::noinline]] bool readStacks(std::vector<Stack>& out);
  bool readStack(Stack& s);
  bool readPrevious(PreviousExceptionInfo& p);
  [[gnu::noinline]] bool readCallgraph(CallgraphMap& out);
  bool readCallgraphEntry(CallgraphEntry& e);
  [[gnu::noinline]] bool readAnnotations(StringMap& out);
  bool readAnnotationEntries(AnnotationList& entries);

  // A record: JSON null leaves it empty, a field whose value is null is
  // absent; onField(match(key)) is called for every other field with the
  // cursor on its value.
  template <class Match, class OnField>
  bool readRecord(const char* record, Match match, OnField&& onField);
  // A map: onEntry(key) for every entry, null values included. Keys with
  // escapes are unescaped into escapedTexts(), which is cleared when a map
  // begins, so views of a map's keys stay valid until it is built.
  template <class OnEntry>
  bool readMap(const char* record, OnEntry&& onEntry);
  // A list: onElement() for every element.
  template <class OnElement>
  bool readList(OnElement&& onElement);
  // Records of a list; a later list replaces an earlier one.
  template <class T, class ReadOne>
  bool readRecords(std::vector<T>& out, ReadOne readOne);
  // After a member or element: a ',' (true, more follow) or the closing
  // byte (false, with `ok` still true); anything else is an error.
  bool nextMember(char close, bool& ok);

  // The unescaped text of a key that holds escapes (in `into`), or a null
  // view after recording an invalid escape.
  std::string_view unescapeKey(std::string_view raw, std::string& into);
  bool readBody(std::string_view& body);
  bool readString(std::string& out);
  bool readText(std::string_view& out);
  bool readId(IdText& out);
  [[gnu::noinline]] bool readEscaped(std::string_view body, std::string& out);
  template <class T>
  bool readUnsigned(T& out);
  bool readInt(int64_t& out);
  // The errors of readUnsigned() and readInt().
  [[gnu::noinline]] bool notUnsigned(uint64_t max);
  [[gnu::noinline]] bool notInt();
  // A literal token (true, false, null) that must read `word`.
  bool consumeLiteral(std::string_view word);
  bool consumeNull() { return consumeLiteral("null"); }
  // Checks a value of an unknown key, at most kMaxDepth levels deep, and
  // moves past it.
  bool skipValue(size_t depth = 0);

  // The byte at the cursor: '\0' once the structurals are used up (the
  // padding behind the text is zeroed).
  [[gnu::always_inline]] char at() const { return text_[*cursor_]; }
  // The token at the cursor: up to the next structural.
  [[gnu::always_inline]] std::string_view token() const {
    return std::string_view(text_ + cursor_[0], cursor_[1] - cursor_[0]);
  }

  // Counts the memory of one more record against the budget.
  bool charge(size_t bytes);

  bool syntax(error_code e);
  bool wrongKind(std::string_view expected);
  bool fail(std::string message);

  const char* text_;
  const uint32_t* positions_;
  uint32_t count_;
  const uint32_t* cursor_;  // the position of the current structural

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
  // Nesting allowed inside a value of an unknown key (simdjson's default
  // for whole documents).
  static constexpr size_t kMaxDepth = 1024;
  size_t budget_;

  size_t spanIndex_ = 0;  // of the span being read
  size_t spanCount_ = 0;
  bool deferFirst_ = false;
  bool firstDeferred_ = false;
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
bool SpanReader::wrongKind(std::string_view expected) {
  const char* kind = kindOf(at());
  if (kind == nullptr) return syntax(simdjson::TAPE_ERROR);
  return fail(gl::sprintf("expected %s, got %s", expected, kind));
}

bool SpanReader::consumeLiteral(std::string_view word) {
  if (trimBlanks(token()) != word) return fail("invalid literal");
  ++cursor_;
  return true;
}

std::string_view SpanReader::unescapeKey(std::string_view raw, std::string& into) {
  if (unescape(raw, into)) return into;
  fail("invalid escape in key");
  return {};
}

[[gnu::always_inline]] inline bool SpanReader::nextMember(char close, bool& ok) {
  char c = at();
  if (c == ',') [[likely]] {
    ++cursor_;
    return true;
  }
  if (c == close) {
    ++cursor_;
    return false;
  }
  ok = syntax(simdjson::TAPE_ERROR);
  return false;
}

// Keys are matched on their raw text first: a known key has no escapes, so
// a match is exact. Only a key that matches nothing and holds a backslash
// is unescaped and matched again.
template <class Match, class OnField>
bool SpanReader::readRecord(const char* record, Match match, OnField&& onField) {
  char first = at();
  if (first == 'n') return consumeNull();
  if (first != '{') return wrongKind("object");
  ++cursor_;
  if (at() == '}') {
    ++cursor_;
    return true;
  }
  bool ok = true;
  do {
    record_ = record;
    if (at() != '"') return syntax(simdjson::TAPE_ERROR);
    std::string_view key = stringBody(token());
    ++cursor_;
    if (at() != ':') return syntax(simdjson::TAPE_ERROR);
    ++cursor_;
    auto k = match(key);
    if (k == decltype(k)::Unknown && backslashes_.in(key)) {
      key_ = {};
      key = unescapeKey(key, keyScratch_);
      if (key.data() == nullptr) return false;
      k = match(key);
    }
    key_ = key;
    if (at() == 'n') {
      if (!consumeNull()) return false;
    } else if (!onField(k)) {
      return false;
    }
  } while (nextMember('}', ok));
  return ok;
}

template <class OnEntry>
bool SpanReader::readMap(const char* record, OnEntry&& onEntry) {
  if (at() != '{') return wrongKind("object");
  ++cursor_;
  escapedTexts().clear();
  if (at() == '}') {
    ++cursor_;
    return true;
  }
  bool ok = true;
  do {
    record_ = record;
    key_ = {};
    if (at() != '"') return syntax(simdjson::TAPE_ERROR);
    std::string_view key = stringBody(token());
    ++cursor_;
    if (at() != ':') return syntax(simdjson::TAPE_ERROR);
    ++cursor_;
    if (backslashes_.in(key) && (key = unescapeKey(key, escapedTexts().next())).data() == nullptr) return false;
    if (!onEntry(key)) return false;
  } while (nextMember('}', ok));
  return ok;
}

template <class OnElement>
bool SpanReader::readList(OnElement&& onElement) {
  if (at() != '[') return wrongKind("array");
  ++cursor_;
  if (at() == ']') {
    ++cursor_;
    return true;
  }
  bool ok = true;
  do {
    if (!onElement()) return false;
  } while (nextMember(']', ok));
  return ok;
}

template <class T, class ReadOne>
bool SpanReader::readRecords(std::vector<T>& out, ReadOne readOne) {
  out.clear();
  return readList([&] {
    if (out.empty()) out.reserve(4);
    return charge(sizeof(T)) && (this->*readOne)(out.emplace_back());
  });
}

// Strings and numbers are read inline by the record routines; only the
// rare cases (escapes, wrong kinds, out of range) leave the fast path.

// The body of a string value, escapes not decoded; the value is consumed.
[[gnu::always_inline]] inline bool SpanReader::readBody(std::string_view& body) {
  if (at() != '"') [[unlikely]] return wrongKind("string");
  body = stringBody(token());
  ++cursor_;
  return true;
}

[[gnu::always_inline]] inline bool SpanReader::readString(std::string& out) {
  std::string_view body;
  if (!readBody(body)) return false;
  if (backslashes_.in(body)) return readEscaped(body, out);
  out.assign(body);
  return true;
}

// The text of a string as a view: of the input, or of escapedTexts() when
// it holds escapes.
[[gnu::always_inline]] inline bool SpanReader::readText(std::string_view& out) {
  if (!readBody(out)) return false;
  if (!backslashes_.in(out)) return true;
  std::string& text = escapedTexts().next();
  if (!readEscaped(out, text)) return false;
  out = text;
  return true;
}

[[gnu::always_inline]] inline bool SpanReader::readId(IdText& out) {
  std::string_view body;
  if (!readBody(body)) return false;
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
[[gnu::always_inline]] inline bool SpanReader::readUnsigned(T& out) {
  std::string_view t = token();
  uint64_t x = 0;
  if (readDigits(t.data(), t.data() + t.size(), x) && x <= std::numeric_limits<T>::max()) [[likely]] {
    out = static_cast<T>(x);
    ++cursor_;
    return true;
  }
  return notUnsigned(std::numeric_limits<T>::max());
}

bool SpanReader::notUnsigned(uint64_t max) {
  if (!startsNumber(at())) return wrongKind("unsigned integer");
  return fail(gl::sprintf("%s is not an unsigned integer up to %d", trimBlanks(token()), max));
}

[[gnu::always_inline]] inline bool SpanReader::readInt(int64_t& out) {
  std::string_view t = token();
  bool negative = !t.empty() && t.front() == '-';
  uint64_t x = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (readDigits(t.data() + negative, t.data() + t.size(), x) && x <= kMax + negative) [[likely]] {
    out = negative ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
    ++cursor_;
    return true;
  }
  return notInt();
}

bool SpanReader::notInt() {
  if (!startsNumber(at())) return wrongKind("integer");
  return fail(gl::sprintf("%s is not a 64-bit integer", trimBlanks(token())));
}

bool SpanReader::skipValue(size_t depth) {
  bool ok = true;
  switch (at()) {
    case '{':
      if (depth >= kMaxDepth) return syntax(simdjson::DEPTH_ERROR);
      ++cursor_;
      if (at() == '}') {
        ++cursor_;
        return true;
      }
      do {
        if (at() != '"') return syntax(simdjson::TAPE_ERROR);
        // Checked into a string of its own: the key in the error context
        // may live in keyScratch_.
        std::string_view key = stringBody(token());
        if (backslashes_.in(key) && !unescape(key, skipScratch_)) return fail("invalid escape in key");
        ++cursor_;
        if (at() != ':') return syntax(simdjson::TAPE_ERROR);
        ++cursor_;
        if (!skipValue(depth + 1)) return false;
      } while (nextMember('}', ok));
      return ok;
    case '[':
      if (depth >= kMaxDepth) return syntax(simdjson::DEPTH_ERROR);
      ++cursor_;
      if (at() == ']') {
        ++cursor_;
        return true;
      }
      do {
        if (!skipValue(depth + 1)) return false;
      } while (nextMember(']', ok));
      return ok;
    case '"': {
      std::string_view body = stringBody(token());
      if (backslashes_.in(body) && !unescape(body, skipScratch_)) return fail("invalid escape in string");
      ++cursor_;
      return true;
    }
    case 't':
      return consumeLiteral("true");
    case 'f':
      return consumeLiteral("false");
    case 'n':
      return consumeNull();
    default:
      if (kindOf(at()) == nullptr) return syntax(simdjson::TAPE_ERROR);
      if (!isJsonNumber(trimBlanks(token()))) return syntax(simdjson::NUMBER_ERROR);
      ++cursor_;
      return true;
  }
}

bool SpanReader::readSpan(TraceSpan& s) {
  return readRecord("span", spanKey, [&](SpanKey key) {
    switch (key) {
      case SpanKey::S:
        return readId(s.SpanId);
      case SpanKey::T:
        return readId(s.TraceId);
      case SpanKey::P:
        return readId(s.ParentSpanId);
      case SpanKey::Ts:
        return readUnsigned(s.Timestamp);
      case SpanKey::D:
        return readUnsigned(s.Duration);
      case SpanKey::Ms:
        return readUnsigned(s.MemoryStart);
      case SpanKey::Mc:
        return readUnsigned(s.MemoryChange);
      case SpanKey::N:
        return readString(s.Name);
      case SpanKey::L:
        return readUnsigned(s.KnowsAboutLayerApi);
      case SpanKey::E:
        return readEvents(s.Events);
      case SpanKey::B:
        return readBatch(s.Batching);
      case SpanKey::Stack:
        return readStacks(s.Stack);
      case SpanKey::Data:
        return readCallgraph(s.Callgraph);
      case SpanKey::Ec:
        return readUnsigned(s.ErrorCount);
      case SpanKey::A:
        return readAnnotations(s.Annotations);
      case SpanKey::Unknown:
        break;
    }
    return skipValue();
  });
}

bool SpanReader::readEvent(SpanEvent& ev) {
  return readRecord("event", eventKey, [&](EventKey key) {
    switch (key) {
      case EventKey::V:
        return readString(ev.Name);
      case EventKey::T:
        return readUnsigned(ev.Timestamp);
      case EventKey::D:
        return readUnsigned(ev.Duration);
      case EventKey::Ms:
        return readUnsigned(ev.MemoryStart);
      case EventKey::Mc:
        return readUnsigned(ev.MemoryChange);
      case EventKey::C:
        return readUnsigned(ev.Category);
      case EventKey::Unknown:
        break;
    }
    return skipValue();
  });
}

bool SpanReader::readEvents(std::vector<SpanEvent>& out) {
  return readRecords(out, &SpanReader::readEvent);
}

bool SpanReader::readStacks(std::vector<Stack>& out) {
  return readRecords(out, &SpanReader::readStack);
}

// A later "b" replaces an earlier one whole.
bool SpanReader::readBatch(std::optional<SpanBatch>& out) {
  SpanBatch& b = out.emplace();
  return readRecord("batch", batchKey, [&](BatchKey key) {
    switch (key) {
      case BatchKey::S:
        return readUnsigned(b.Count);
      case BatchKey::D:
        return readUnsigned(b.Duration);
      case BatchKey::Unknown:
        break;
    }
    return skipValue();
  });
}

bool SpanReader::readStack(Stack& s) {
  return readRecord("stack frame", stackKey, [&](StackKey key) {
    switch (key) {
      case StackKey::Function:
        return readString(s.Function);
      case StackKey::Class:
        return readString(s.Class);
      case StackKey::File:
        return readString(s.File);
      case StackKey::Line:
        return readInt(s.Line);
      case StackKey::Type:
        return readString(s.Type);
      case StackKey::PreviousException: {
        PreviousExceptionInfo p;
        bool ok = readPrevious(p);
        s.PreviousException = std::move(p);
        return ok;
      }
      case StackKey::Unknown:
        break;
    }
    return skipValue();
  });
}

bool SpanReader::readPrevious(PreviousExceptionInfo& p) {
  return readRecord("previous exception", previousKey, [&](PreviousKey key) {
    switch (key) {
      case PreviousKey::Type:
        return readString(p.Type);
      case PreviousKey::Message:
        return readString(p.Message);
      case PreviousKey::Code:
        return readInt(p.Code);
      case PreviousKey::Unknown:
        break;
    }
    return skipValue();
  });
}

bool SpanReader::readCallgraphEntry(CallgraphEntry& c) {
  return readRecord("call graph entry", callgraphKey, [&](CallgraphKey key) {
    switch (key) {
      case CallgraphKey::Ct:
        return readInt(c.Ct);
      case CallgraphKey::Wt:
        return readInt(c.Wt);
      case CallgraphKey::Pmu:
        return readInt(c.Mem);
      case CallgraphKey::Unknown:
        break;
    }
    return skipValue();
  });
}

bool SpanReader::readCallgraph(CallgraphMap& out) {
  auto& entries = callgraphScratch();
  entries.clear();
  bool ok = readMap("call graph", [&](std::string_view key) {
    if (!charge(sizeof(CallgraphMap::value_type))) return false;
    auto& entry = entries.emplace_back(key, CallgraphEntry{});
    return readCallgraphEntry(entry.value);
  });
  // An empty object is the same as no call graph; a repeated key replaces.
  if (ok) {
    out.assignUnsorted(
        entries.size(), [&](size_t i) { return entries[i].key; }, [&](size_t i) { return entries[i].value; });
  }
  return ok;
}

bool SpanReader::readAnnotationEntries(AnnotationList& entries) {
  if (at() != '{') return wrongKind("object");
  ++cursor_;
  escapedTexts().clear();
  if (at() == '}') {
    ++cursor_;
    return true;
  }
  record_ = "annotations";
  const char* text = text_;
  const uint32_t* last = positions_ + count_;
  for (;;) {
    // Most entries are "key":"value" without a backslash: four structurals
    // (the quotes, the colon, what follows the value) checked at once, the
    // cursor kept in a register.
    const uint32_t* c = cursor_;
    while (c + 3 <= last && text[c[0]] == '"' && text[c[1]] == ':' && text[c[2]] == '"' &&
           !backslashes_.in(std::string_view(text + c[0], c[3] - c[0]))) {
      std::string_view key = stringBody(std::string_view(text + c[0], c[1] - c[0]));
      if (!charge(sizeof(StringMap::value_type))) return false;
      entries.push(key, stringBody(std::string_view(text + c[2], c[3] - c[2])));
      char after = text[c[3]];
      c += 4;
      if (after == ',') continue;
      cursor_ = c - 1;
      key_ = key;
      if (after != '}') return syntax(simdjson::TAPE_ERROR);
      ++cursor_;
      return true;
    }
    cursor_ = c;
    // Any other entry the general way, which also tells what is wrong.
    key_ = {};
    if (at() != '"') return syntax(simdjson::TAPE_ERROR);
    std::string_view key = stringBody(token());
    ++cursor_;
    if (at() != ':') return syntax(simdjson::TAPE_ERROR);
    ++cursor_;
    if (backslashes_.in(key) && (key = unescapeKey(key, escapedTexts().next())).data() == nullptr) return false;
    key_ = key;
    if (!charge(sizeof(StringMap::value_type))) return false;
    // Every annotation value is a string; null is not accepted here.
    std::string_view value;
    if (!readText(value)) return false;
    entries.push(key, value);
    bool ok = true;
    if (!nextMember('}', ok)) return ok;
  }
}

bool SpanReader::readAnnotations(StringMap& out) {
  auto& entries = annotationScratch();
  entries.clear();
  if (!readAnnotationEntries(entries)) return false;
  if (spanIndex_ == 0 && deferFirst_) {
    // The entries and the unescaped texts they view are set aside until
    // the list is read; a later "a" replaces an earlier one.
    entries.swap(firstSpanScratch());
    escapedTexts().swap(firstSpanTexts());
    firstDeferred_ = true;
    return true;
  }
  out.assignUnsorted(
      entries.size(), [&](size_t i) { return entries[i].key; }, [&](size_t i) { return entries[i].value; });
  return true;
}

void SpanReader::buildFirstSpanAnnotations(TraceSpan& first) {
  if (!firstDeferred_) return;
  const auto& entries = firstSpanScratch();
  first.Annotations.assignUnsorted(
      entries.size(), [&](size_t i) { return entries[i].key; }, [&](size_t i) { return entries[i].value; });
  firstDeferred_ = false;
}

Status SpanReader::readDocument(TraceSpanList& out, TraceSpan* hold) {
  char first = at();
  if (first == 'n') {
    // "null" and nothing but blanks around it.
    if (count_ != 1 || trimBlanks(token()) != "null") return gl::fail("json: invalid character after top-level value");
    out.clear();
    return {};
  }
  if (first != '[') {
    const char* kind = kindOf(first);
    if (kind == nullptr) syntax(simdjson::TAPE_ERROR);
    else fail(gl::sprintf("expected array, got %s", kind));
    return gl::fail(std::move(error_));
  }
  // Room for the spans of a typical payload (a span takes a few hundred
  // bytes of text), so the list rarely grows while it is filled.
  auto makeRoom = [&] { out.reserve(std::min<size_t>(positions_[count_] / 256 + 1, 4096)); };
  if (hold == nullptr) makeRoom();
  size_t index = 0;
  bool spanFailed = false;
  bool ok = readList([&] {
    spanIndex_ = index;
    TraceSpan* span = hold;
    if (index > 0 || hold == nullptr) {
      if (index == 1 && hold != nullptr) {
        makeRoom();
        out.push_back(std::move(*hold));
      }
      span = &out.emplace_back();
    }
    if (!charge(sizeof(TraceSpan)) || !readSpan(*span)) {
      spanFailed = true;
      return false;
    }
    ++index;
    return true;
  });
  spanCount_ = index;
  if (!ok) return gl::fail(spanFailed ? gl::sprintf("%s (span %d)", error_, index) : std::move(error_));
  // After the array only blanks may follow: any other byte is a token.
  if (cursor_ != positions_ + count_) return gl::fail("json: invalid character after top-level value");
  return {};
}

// The payload behind simdjson's padding, in a per-thread buffer that is
// reused from message to message (no large allocation per trace). A buffer
// left large by one huge payload is given back once payloads are small
// again.
std::string_view paddedInput(std::string_view text) {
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
  return std::string_view(buffer.get(), text.size());
}

Result<TraceSpanList> decode(std::string_view payload, LoneSpanVisitor* visitor) {
  thread_local Structurals structurals;
  std::string_view input = paddedInput(payload);
  error_code e = structurals.index(input);
  // Stage 1 checks the UTF-8 of the whole text; only a payload that fails
  // it is repaired (bad bytes -> U+FFFD) and indexed again.
  std::string repaired;
  if (e == simdjson::UTF8_ERROR) {
    repaired = utf8::repair(payload);
    input = paddedInput(repaired);
    e = structurals.index(input);
  }
  if (e != SUCCESS) return fail(gl::sprintf("json: %s", simdjson::error_message(e)));
  TraceSpanList spans;
  SpanReader reader(input, structurals);
  if (visitor == nullptr) {
    Status st = reader.readDocument(spans);
    if (!st) return Unexpected<Error>(st.error());
    return spans;
  }
  reader.deferFirstSpanAnnotations();
  TraceSpan lone;
  Status st = reader.readDocument(spans, &lone);
  if (!st) return Unexpected<Error>(st.error());
  if (reader.spanCount() == 1) {
    // The views point into `input` (or `repaired`), both alive here.
    if (reader.firstSpanDeferred() && visitor->take(lone, firstSpanScratch().view())) return spans;
    spans.push_back(std::move(lone));
  }
  if (!spans.empty()) reader.buildFirstSpanAnnotations(spans.front());
  return spans;
}

}  // namespace

Result<TraceSpanList> decodeSpanList(std::string_view payload) { return decode(payload, nullptr); }

Result<TraceSpanList> decodeSpanList(std::string_view payload, LoneSpanVisitor& visitor) {
  return decode(payload, &visitor);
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
