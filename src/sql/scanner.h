// Scanner: splits one SQL statement into (tok, lit) pairs.
//
// The text is read as UTF-8; every byte that is not part of a valid sequence
// reads as U+FFFD, and a NUL character ends the input for good: nothing
// after it is read (nor anything after the first 4 GiB - 1 bytes, so that
// token lengths fit 32 bits). `read` gives `eof` (code 0) at the end and
// `unread` pushes back the last character read (nothing after the end).
//
// A token's `lit` is its text as it stood in the input, except where the
// identifier and string rules rebuild it; it stays valid until the next call
// of scan. The scanner never fails: anything it cannot classify becomes an
// ILLEGAL token of one character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sql/token.h"

namespace gl::sql {

// One token: its kind and its text. Sixteen bytes, so that it travels in
// two registers from the scanner to the parser, token after token.
struct Scanned {
  Token tok = Token::EOF_;
  uint32_t len = 0;
  const char* ptr = nullptr;

  Scanned() = default;
  Scanned(Token t, std::string_view text) : tok(t), len(static_cast<uint32_t>(text.size())), ptr(text.data()) {}
  std::string_view lit() const { return {ptr, len}; }
};

class Scanner {
 public:
  static constexpr char32_t eof = 0;

  // The scanner keeps a view of `text` (or of its repaired copy): the text
  // must outlive the scanner.
  explicit Scanner(std::string_view text);

  // Defined below: inline, so that the parser's token loop sees the
  // dispatch and the kinds of the frequent one-character tokens.
  Scanned scan();

  char32_t read() {
    if (pos_ >= text_.size()) {
      lastLen_ = 0;
      return eof;
    }
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c < 0x80) {
      ++pos_;
      lastLen_ = 1;
      return c;
    }
    return readMultibyte(c);
  }
  void unread() {
    pos_ -= lastLen_;
    lastLen_ = 0;
  }

  // Byte offset of the next character, the text between two offsets, and
  // the length of the prepared text.
  size_t offset() const { return pos_; }
  size_t size() const { return text_.size(); }
  // The next byte, without reading it; 0 at the end of the input.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  std::string_view slice(size_t from, size_t to) const { return {text_.data() + from, to - from}; }

 private:
  char32_t readMultibyte(unsigned char lead);
  bool followedBy(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }
  Scanned single(Token t) {
    ++pos_;
    return {t, slice(pos_ - 1, pos_)};
  }
  Scanned scanWhitespace();
  Scanned scanNumber();
  Scanned scanIdent();
  Scanned scanQuotedIdent(size_t start);
  Scanned scanQuoted();
  Scanned scanBlockComment();
  Scanned scanLineComment();
  Scanned scanNonAscii();

  std::unique_ptr<std::string> repaired_;  // only for text with invalid UTF-8
  std::string_view text_;
  size_t pos_ = 0;
  size_t lastLen_ = 0;   // byte length of the last character read; 0 = nothing to push back
  std::string scratch_;  // text of the current token when it differs from the input
};

// The tables behind the inline part of the scanner (scan and the
// whitespace run), shared with scanner.cpp and the parser's look-ahead.
namespace scan_detail {

// Character classes, one table lookup each. Bytes >= 0x80 are in none.
enum : uint8_t { kLetter = 1, kDigit = 2, kSpace = 4, kIdent = 8, kPlainName = 16 };

inline constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter | kIdent | kPlainName;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter | kIdent | kPlainName;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kIdent | kPlainName;
  t['.'] = t['_'] = kIdent | kPlainName;
  t['\\'] = kIdent;
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  return t;
}();

inline bool is(char c, uint8_t cls) { return kClass[static_cast<unsigned char>(c)] & cls; }

// What the first byte of a token starts. Each one-character token has its
// own entry, so that every branch of the dispatch gives a fixed kind.
enum class Start : uint8_t {
  Other, Space, Ident, Digit, Slash, Dash, Quote, NonAscii,
  Open, Close, Star, Comma, Question,
};

inline constexpr std::array<Start, 256> kStart = [] {
  std::array<Start, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) t[c] = Start::NonAscii;
    else if (kClass[c] & kSpace) t[c] = Start::Space;
    else if (kClass[c] & kLetter) t[c] = Start::Ident;
    else if (kClass[c] & kDigit) t[c] = Start::Digit;
  }
  t['`'] = t['['] = Start::Ident;
  t['/'] = Start::Slash;
  t['-'] = Start::Dash;
  t['\''] = t['"'] = Start::Quote;
  t['('] = Start::Open;
  t[')'] = Start::Close;
  t['*'] = Start::Star;
  t[','] = Start::Comma;
  t['?'] = Start::Question;
  return t;
}();

}  // namespace scan_detail

// The first byte decides the kind of token; it is looked at, not read, so
// that each sub-scanner starts on it.
[[gnu::always_inline]] inline Scanned Scanner::scan() {
  using namespace scan_detail;
  lastLen_ = 0;
  if (pos_ >= text_.size()) return {Token::EOF_, {}};
  switch (kStart[static_cast<unsigned char>(text_[pos_])]) {
    case Start::Space: return scanWhitespace();
    case Start::Ident: return scanIdent();
    case Start::Digit: return scanNumber();
    case Start::Slash: return followedBy('*') ? scanBlockComment() : single(Token::DIV);
    case Start::Dash: return followedBy('-') ? scanLineComment() : single(Token::SUB);
    case Start::Quote: return scanQuoted();
    case Start::NonAscii: return scanNonAscii();
    case Start::Open: return single(Token::OPEN_PARENTHESIS);
    case Start::Close: return single(Token::CLOSE_PARENTHESIS);
    case Start::Star: return single(Token::ASTERISK);
    case Start::Comma: return single(Token::COMMA);
    case Start::Question: return single(Token::PLACEHOLDER_POS);
    case Start::Other: break;
  }
  return single(Token::ILLEGAL);
}

// Most whitespace is one blank between two words.
[[gnu::always_inline]] inline Scanned Scanner::scanWhitespace() {
  const size_t start = pos_;
  const char* p = text_.data() + pos_ + 1;
  const char* end = text_.data() + text_.size();
  while (p < end && scan_detail::is(*p, scan_detail::kSpace)) ++p;
  pos_ = static_cast<size_t>(p - text_.data());
  return {Token::WS, slice(start, pos_)};
}

// The result of scanString: the quoted text with its quotes, and the error
// "bad string" when the input ended before the closing quote (the text then
// runs from the opening quote to the end of the input).
struct StringScan {
  std::string_view text;
  std::string_view error;
};

// Reads a quoted string from `s`, which must be positioned on the opening
// quote (' or "). The string ends at its closing quote whether or not a
// backslash escapes a quote: where the two conventions disagree, it runs on
// until both agree that the text is outside a string (or to the end).
StringScan scanString(Scanner& s);

}  // namespace gl::sql
