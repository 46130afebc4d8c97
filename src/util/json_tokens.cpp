// The out-of-line part of the token layer: indexing, unescaping, the
// grammar of values that are skipped, and the errors.
//
// Stage 1 is reached through simdjson's implementation interface (the one
// its own parsers use), so the SIMD kernel is the one chosen at run time for
// this CPU, and no tape is built: the reader walks the positions itself.
#include "util/json_tokens.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>

#include "util/printf.h"
#include "util/utf8.h"

namespace gl::json {

namespace {

using simdjson::error_code;

bool startsNumber(char c) { return c == '-' || isDecimalDigit(c); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A scalar token without the blanks that follow it.
std::string_view trimBlanks(std::string_view token) {
  while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
  return token;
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

// Buffers above this size are given back once a text needs a quarter of it.
constexpr size_t kKeepLimit = 1 << 20;
constexpr size_t kMinCapacity = 16 * 1024;
constexpr size_t kStage1MaxDepth = 1024;  // not used by stage 1; simdjson's default

// Indexes a text that has zeroed padding behind it.
error_code stage1(simdjson::internal::dom_parser_implementation& impl, std::string_view padded) {
  if (padded.empty()) return simdjson::EMPTY;
  return impl.stage1(reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), simdjson::stage1_mode::regular);
}

bool tooLarge(size_t capacity, size_t need) { return capacity < need || (capacity > kKeepLimit && need * 4 < capacity); }

}  // namespace

TokenIndex::TokenIndex() = default;
TokenIndex::~TokenIndex() = default;

std::string_view TokenIndex::pad(std::string_view text) {
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (tooLarge(bufferSize_, need)) {
    buffer_.reset(new char[need]);
    bufferSize_ = need;
  }
  std::memcpy(buffer_.get(), text.data(), text.size());
  std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return std::string_view(buffer_.get(), text.size());
}

Status TokenIndex::makeRoom(size_t size) {
  size_t need = size + 1;
  if (!impl_ || tooLarge(impl_->capacity(), need)) {
    impl_.reset();
    // Powers of two while small, whole MiB above: the list takes four bytes
    // per byte of text.
    size_t capacity = need <= kKeepLimit ? std::bit_ceil(std::max(need, kMinCapacity))
                                         : (need + kKeepLimit - 1) / kKeepLimit * kKeepLimit;
    error_code e =
        simdjson::get_active_implementation()->create_dom_parser_implementation(capacity, kStage1MaxDepth, impl_);
    if (e != simdjson::SUCCESS) {
      impl_.reset();
      return fail(gl::sprintf("json: %s", simdjson::error_message(e)));
    }
  }
  return {};
}

Status TokenIndex::index(std::string_view text) {
  if (Status st = makeRoom(text.size()); !st) return st;
  text_ = pad(text);
  error_code e = stage1(*impl_, text_);
  // Stage 1 checks the UTF-8 of the whole text; only a text that fails it
  // is repaired and indexed again.
  if (e == simdjson::UTF8_ERROR) {
    text_ = pad(utf8::repair(text));
    e = stage1(*impl_, text_);
  }
  if (e != simdjson::SUCCESS) return fail(gl::sprintf("json: %s", simdjson::error_message(e)));
  return {};
}

// Gain: the copy of a 30 KB trace payload, 37 k of a worker's 808 k
// instructions per trace (808 k -> 771 k; bench/trace,
// BM_DecodeParseCorpus/1 vs /2, callgrind).
Status TokenIndex::indexInPlace(std::span<char> room, size_t size) {
  std::string_view text(room.data(), std::min(size, room.size()));
  if (room.size() - text.size() < simdjson::SIMDJSON_PADDING) return index(text);
  if (Status st = makeRoom(text.size()); !st) return st;
  std::memset(room.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  text_ = text;
  error_code e = stage1(*impl_, text_);
  // Repaired into a copy, as index() does.
  if (e == simdjson::UTF8_ERROR) return index(text);
  if (e != simdjson::SUCCESS) return fail(gl::sprintf("json: %s", simdjson::error_message(e)));
  return {};
}

size_t TokenIndex::reservedBytes() const {
  return bufferSize_ + (impl_ ? impl_->capacity() * sizeof(uint32_t) : 0);
}

void TokenIndex::release() {
  impl_.reset();
  buffer_.reset();
  bufferSize_ = 0;
  text_ = {};
}

const uint32_t* TokenIndex::positions() const { return impl_->structural_indexes.get(); }
uint32_t TokenIndex::count() const { return impl_->n_structural_indexes; }

// No escape is shorter than the text it stands for, so the result is
// written straight into room for the whole body.
bool unescape(std::string_view body, std::string& out) {
  bool ok = true;
  out.resize_and_overwrite(body.size(), [&](char* begin, size_t) -> size_t {
    char* p = begin;
    size_t i = 0;
    while (i < body.size()) {
      size_t bs = body.find('\\', i);
      size_t run = (bs == std::string_view::npos ? body.size() : bs) - i;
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
        case '/': *p++ = e; break;
        case 'b': *p++ = '\b'; break;
        case 'f': *p++ = '\f'; break;
        case 'n': *p++ = '\n'; break;
        case 'r': *p++ = '\r'; break;
        case 't': *p++ = '\t'; break;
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
            }
          }
          p = utf8::put(p, cp);  // a lone surrogate half becomes U+FFFD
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

bool isNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDecimalDigit(s[i])) {
    while (i < n && isDecimalDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    if (++i == n || !isDecimalDigit(s[i])) return false;
    while (i < n && isDecimalDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !isDecimalDigit(s[i])) return false;
    while (i < n && isDecimalDigit(s[i])) ++i;
  }
  return i == n;
}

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

TokenReader::TokenReader(const TokenIndex& index)
    : text_(index.text().data()),
      positions_(index.positions()),
      count_(index.count()),
      cursor_(positions_),
      backslashes_(index.text()) {}

bool TokenReader::fail(std::string message) {
  if (error_.empty()) {
    error_ = key_.empty() ? gl::sprintf("json: %s: %s", record_, message)
                          : gl::sprintf("json: %s %q: %s", record_, key_, message);
  }
  return false;
}

bool TokenReader::syntaxError() { return fail(simdjson::error_message(simdjson::TAPE_ERROR)); }

// A value of another kind than expected, or no valid value at all.
bool TokenReader::wrongKind(std::string_view expected) {
  const char* kind = kindOf(at());
  if (kind == nullptr) return syntaxError();
  return fail(gl::sprintf("expected %s, got %s", expected, kind));
}

bool TokenReader::consumeLiteral(std::string_view word) {
  if (trimBlanks(token()) != word) return fail("invalid literal");
  ++cursor_;
  return true;
}

std::string_view TokenReader::unescapeKey(std::string_view raw, std::string& into) {
  if (unescape(raw, into)) return into;
  fail("invalid escape in key");
  return {};
}

bool TokenReader::readEscaped(std::string_view body, std::string& out) {
  if (!unescape(body, out)) return fail("invalid escape in string");
  return true;
}

bool TokenReader::notUnsigned(uint64_t max) {
  if (!startsNumber(at())) return wrongKind("unsigned integer");
  return fail(gl::sprintf("%s is not an unsigned integer up to %d", trimBlanks(token()), max));
}

bool TokenReader::notInt() {
  if (!startsNumber(at())) return wrongKind("integer");
  return fail(gl::sprintf("%s is not a 64-bit integer", trimBlanks(token())));
}

bool TokenReader::skipValue(size_t depth) {
  bool ok = true;
  switch (at()) {
    case '{':
      if (depth >= kMaxDepth) return fail(simdjson::error_message(simdjson::DEPTH_ERROR));
      if (!enterObject()) return true;
      do {
        if (at() != '"' || text_[cursor_[1]] != ':') return syntaxError();
        // Checked into a string of its own: the key in the error context
        // may live in keyScratch_.
        std::string_view key = stringBody(cursor_);
        if (backslashes_.in(key) && !unescape(key, skipScratch_)) return fail("invalid escape in key");
        cursor_ += 2;
        if (!skipValue(depth + 1)) return false;
      } while (nextMember('}', ok));
      return ok;
    case '[':
      if (depth >= kMaxDepth) return fail(simdjson::error_message(simdjson::DEPTH_ERROR));
      return readList([&] { return skipValue(depth + 1); });
    case '"': {
      std::string_view body = stringBody(cursor_);
      if (backslashes_.in(body) && !unescape(body, skipScratch_)) return fail("invalid escape in string");
      ++cursor_;
      return true;
    }
    case 't': return consumeLiteral("true");
    case 'f': return consumeLiteral("false");
    case 'n': return consumeNull();
    default:
      if (kindOf(at()) == nullptr) return syntaxError();
      if (!isNumber(trimBlanks(token()))) return fail(simdjson::error_message(simdjson::NUMBER_ERROR));
      ++cursor_;
      return true;
  }
}

}  // namespace gl::json
