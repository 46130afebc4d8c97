// JSON token layer for the hand-written record readers that read a message
// straight into records (the trace wire format): the text is indexed once
// by simdjson's stage 1, and a TokenReader walks the token positions itself,
// checking the JSON grammar as it goes, so that a text is accepted only when
// it is one valid JSON value.
//
//   TokenIndex  the text behind padding, indexed: every structural byte
//               ({ } [ ] , :) and the first byte of every string and scalar;
//               invalid UTF-8 is repaired to U+FFFD and the text indexed
//               again, never a reason to reject.
//   TokenReader a cursor over those positions with the readers of values
//               (strings unescaped, strict base-10 integers, literals), of
//               records, maps and lists, and the skipping of a whole value.
//               The first problem stops the walk and is kept as the error,
//               "json: <record> <key>: <what>".
//
// A token runs up to the next one, so the closing quote of a string is
// found without scanning the string: stage 1 leaves only blanks between a
// string's closing quote and the next token.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "util/decimal.h"
#include "util/error.h"

namespace simdjson::internal {
class dom_parser_implementation;
}

namespace gl::json {

// A text indexed by simdjson's stage 1. The buffers are kept from text to
// text (one per thread is the intended use); ones left large by a huge text
// are given back once texts are small again.
class TokenIndex {
 public:
  TokenIndex();
  ~TokenIndex();
  TokenIndex(const TokenIndex&) = delete;
  TokenIndex& operator=(const TokenIndex&) = delete;

  // Copies `text` behind padding and indexes it; an error for a text that
  // is empty, too large or has an unclosed string.
  Status index(std::string_view text);
  // The same for a text that stands at the start of `room`, bytes the
  // caller gives up: the text is indexed where it stands and the padding
  // behind it is zeroed, which saves the copy. It needs the text and the
  // padding inside `room` (else, and for a text that is not valid UTF-8,
  // index() copies as usual), and the text must stay while the index is
  // read.
  Status indexInPlace(std::span<char> room, size_t size);

  // The indexed text (repaired where it was not valid UTF-8), followed by
  // zeroed padding.
  std::string_view text() const { return text_; }
  // The positions of the tokens; behind the last one come two entries that
  // hold the length of the text.
  const uint32_t* positions() const;
  uint32_t count() const;

  // About how many bytes the index keeps for the next text (the padded copy
  // and stage 1's position list).
  size_t reservedBytes() const;
  // Gives that room back; the next index() allocates anew. The indexed
  // text is gone.
  void release();

 private:
  std::string_view pad(std::string_view text);
  Status makeRoom(size_t size);

  std::unique_ptr<char[]> buffer_;
  size_t bufferSize_ = 0;
  std::string_view text_;
  std::unique_ptr<simdjson::internal::dom_parser_implementation> impl_;
};

// Unescaped texts that stay where they are while more are added (a deque
// does not move its strings), so views of them stay valid until clear().
class UnescapedTexts {
 public:
  void clear() { used_ = 0; }
  void swap(UnescapedTexts& other) noexcept {
    texts_.swap(other.texts_);
    std::swap(used_, other.used_);
  }
  std::string& next() {
    if (used_ == texts_.size()) texts_.emplace_back();
    return texts_[used_++];
  }
  // The bytes the texts keep for reuse.
  size_t reservedBytes() const {
    size_t n = 0;
    for (const std::string& t : texts_) n += t.capacity();
    return n;
  }
  // Gives all their room back.
  void release() {
    texts_ = std::deque<std::string>();
    used_ = 0;
  }

 private:
  std::deque<std::string> texts_;
  size_t used_ = 0;
};

// Decodes the escapes of a JSON string body. A \u escape that names half of
// a surrogate pair without its other half becomes U+FFFD, like invalid
// UTF-8; an unknown or cut escape makes it return false.
bool unescape(std::string_view body, std::string& out);

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumber(std::string_view s);

// The kind of the value whose token begins with c ("object", "string", ...),
// for error messages; nullptr for a byte that begins no value.
const char* kindOf(char c);

class TokenReader {
 public:
  // `index` must stay alive and unchanged while the reader is used.
  explicit TokenReader(const TokenIndex& index);

  // Every read routine reads the value at the cursor and moves past it, or
  // returns false after recording the error (the first one is kept).

  // A record: JSON null leaves it empty, a field whose value is null is
  // absent; onField(match(key)) is called for every other field with the
  // cursor on its value. match() returns an enumeration whose `kUnknown`
  // means no field: a key is matched on its raw text first (a known key has
  // no escapes) and unescaped only when it matches nothing.
  template <class Match, class OnField>
  bool readRecord(const char* record, Match match, OnField&& onField);
  // A map (no null): onEntry(key) for every entry, null values included.
  // Keys with escapes are unescaped into `keys`, which is cleared first.
  template <class OnEntry>
  bool readMap(const char* record, UnescapedTexts& keys, OnEntry&& onEntry);
  // A list (no null): onElement() for every element.
  template <class OnElement>
  bool readList(OnElement&& onElement);

  bool readString(std::string& out);
  // The text of a string as a view of the input, or of `escaped` when it
  // holds escapes.
  bool readText(std::string_view& out, UnescapedTexts& escaped);
  // The body of a string value, escapes not decoded, and whether it holds
  // a backslash.
  bool readBody(std::string_view& body, bool& escaped);
  // Decodes a body that holds escapes into `out`.
  bool readEscaped(std::string_view body, std::string& out);
  template <class T>
  bool readUnsigned(T& out);
  bool readInt(int64_t& out);
  bool consumeNull() { return consumeLiteral("null"); }
  // Checks a value of any kind, at most kMaxDepth levels deep, and moves
  // past it.
  bool skipValue(size_t depth = 0);
  // After a member or element: a ',' (true, more follow) or the closing
  // byte (false, with `ok` still true); anything else is an error.
  bool nextMember(char close, bool& ok);

  // The key of a member, unescaped into `keys` when it holds escapes; the
  // cursor then stands on the value.
  bool readKey(std::string_view& key, UnescapedTexts& keys);
  // Moves into an object whose '{' is at the cursor: false for "{}", which
  // is moved past whole.
  bool enterObject();

  // The byte at the cursor: '\0' once the tokens are used up (the padding
  // behind the text is zeroed).
  [[gnu::always_inline]] char at() const { return text_[*cursor_]; }
  // Whether every token was read.
  bool atEnd() const { return cursor_ == positions_ + count_; }
  uint32_t tokenCount() const { return count_; }
  // The length of the text.
  uint32_t textSize() const { return positions_[count_]; }

  // Errors: the context names the record and key being read.
  void setContext(const char* record, std::string_view key = {}) {
    record_ = record;
    key_ = key;
  }
  bool fail(std::string message);
  bool syntaxError();
  bool wrongKind(std::string_view expected);
  const std::string& error() const { return error_; }
  std::string takeError() { return std::move(error_); }

  // Nesting allowed inside a skipped value (simdjson's default for whole
  // documents).
  static constexpr size_t kMaxDepth = 1024;

 private:
  // Tells whether keys and string bodies of the input hold a backslash. The
  // reader asks in input order, so the input is searched ahead for the next
  // backslash (memchr, once per stretch without one), and most texts are
  // answered by comparing with its position.
  // 3 % of BM_DecodeParse/1 against a memchr per text (bench/trace, instructions).
  class BackslashFinder {
   public:
    explicit BackslashFinder(std::string_view input) : from_(input.data()), end_(input.data() + input.size()) {}
    // `text` must be a view of the input.
    [[gnu::always_inline]] bool in(std::string_view text) {
      const char* begin = text.data();
      if (begin < from_) return std::memchr(begin, '\\', text.size()) != nullptr;  // behind the search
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

  // The token at the cursor: up to the next token.
  [[gnu::always_inline]] std::string_view token() const {
    return std::string_view(text_ + cursor_[0], cursor_[1] - cursor_[0]);
  }
  // The text between the quotes of the string token at `at`.
  [[gnu::always_inline]] std::string_view stringBody(const uint32_t* at) const {
    const char* begin = text_ + at[0];
    size_t end = at[1] - at[0];
    while (end > 2 && begin[end - 1] != '"') --end;
    if (end < 2) return {};  // stage 1 only indexes closed strings
    return std::string_view(begin + 1, end - 2);
  }
  // A literal token (true, false, null) that must read `word`.
  bool consumeLiteral(std::string_view word);
  std::string_view unescapeKey(std::string_view raw, std::string& into);
  bool notUnsigned(uint64_t max);
  bool notInt();

  const char* text_;
  const uint32_t* positions_;
  uint32_t count_;
  const uint32_t* cursor_;
  BackslashFinder backslashes_;
  std::string keyScratch_;   // unescaped text of an escaped record key
  std::string skipScratch_;  // escapes checked inside skipped values

  const char* record_ = "";
  std::string_view key_;
  std::string error_;
};

// ---- inline part: the routines of every field ----
//
// always_inline on these and on at(), token() and stringBody(): 3 % of
// BM_DecodeParse/0 against plain inline (bench/trace, instructions).

[[gnu::always_inline]] inline bool TokenReader::nextMember(char close, bool& ok) {
  char c = at();
  if (c == ',') {
    ++cursor_;
    return true;
  }
  if (c == close) {
    ++cursor_;
    return false;
  }
  ok = syntaxError();
  return false;
}

inline bool TokenReader::enterObject() {
  ++cursor_;
  if (at() != '}') return true;
  ++cursor_;
  return false;
}

template <class Match, class OnField>
bool TokenReader::readRecord(const char* record, Match match, OnField&& onField) {
  char first = at();
  if (first == 'n') return consumeNull();
  if (first != '{') return wrongKind("object");
  if (!enterObject()) return true;
  bool ok = true;
  do {
    record_ = record;
    if (at() != '"' || text_[cursor_[1]] != ':') return syntaxError();
    std::string_view key = stringBody(cursor_);
    cursor_ += 2;
    auto k = match(key);
    if (k == decltype(k)::kUnknown && backslashes_.in(key)) {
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

inline bool TokenReader::readKey(std::string_view& key, UnescapedTexts& keys) {
  key_ = {};
  if (at() != '"' || text_[cursor_[1]] != ':') return syntaxError();
  key = stringBody(cursor_);
  cursor_ += 2;
  if (backslashes_.in(key) && (key = unescapeKey(key, keys.next())).data() == nullptr) return false;
  key_ = key;
  return true;
}

template <class OnEntry>
bool TokenReader::readMap(const char* record, UnescapedTexts& keys, OnEntry&& onEntry) {
  if (at() != '{') return wrongKind("object");
  keys.clear();
  if (!enterObject()) return true;
  bool ok = true;
  do {
    record_ = record;
    std::string_view key;
    if (!readKey(key, keys) || !onEntry(key)) return false;
  } while (nextMember('}', ok));
  return ok;
}

template <class OnElement>
bool TokenReader::readList(OnElement&& onElement) {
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

[[gnu::always_inline]] inline bool TokenReader::readBody(std::string_view& body, bool& escaped) {
  if (at() != '"') return wrongKind("string");
  body = stringBody(cursor_);
  escaped = backslashes_.in(body);
  ++cursor_;
  return true;
}

[[gnu::always_inline]] inline bool TokenReader::readString(std::string& out) {
  std::string_view body;
  bool escaped = false;
  if (!readBody(body, escaped)) return false;
  if (escaped) return readEscaped(body, out);
  out.assign(body);
  return true;
}

[[gnu::always_inline]] inline bool TokenReader::readText(std::string_view& out, UnescapedTexts& escapedTexts) {
  bool escaped = false;
  if (!readBody(out, escaped)) return false;
  if (!escaped) return true;
  std::string& text = escapedTexts.next();
  if (!readEscaped(out, text)) return false;
  out = text;
  return true;
}

// A number token is its digits and the blanks before the next token.
template <class T>
[[gnu::always_inline]] inline bool TokenReader::readUnsigned(T& out) {
  std::string_view t = token();
  const char* end = t.data() + t.size();
  uint64_t x = 0;
  const char* p = readJsonDigits(t.data(), end, x);
  if (p != nullptr && x <= std::numeric_limits<T>::max()) {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p == end) {
      out = static_cast<T>(x);
      ++cursor_;
      return true;
    }
  }
  return notUnsigned(std::numeric_limits<T>::max());
}

[[gnu::always_inline]] inline bool TokenReader::readInt(int64_t& out) {
  std::string_view t = token();
  const char* end = t.data() + t.size();
  bool negative = !t.empty() && t.front() == '-';
  uint64_t x = 0;
  const char* p = readJsonDigits(t.data() + negative, end, x);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (p != nullptr && x <= kMax + negative) {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p == end) {
      out = negative ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
      ++cursor_;
      return true;
    }
  }
  return notInt();
}

}  // namespace gl::json
