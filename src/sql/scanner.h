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
  Token Tok = Token::EOF_;
  uint32_t Len = 0;
  const char* Ptr = nullptr;

  Scanned() = default;
  Scanned(Token t, std::string_view text) : Tok(t), Len(static_cast<uint32_t>(text.size())), Ptr(text.data()) {}
  std::string_view lit() const { return {Ptr, Len}; }
};

class Scanner {
 public:
  static constexpr char32_t kEof = 0;

  // The scanner keeps a view of `text` (or of its repaired copy): the text
  // must outlive the scanner.
  explicit Scanner(std::string_view text);

  // Defined below: inline, so that the parser's token loop sees the
  // dispatch and the kinds of the frequent one-character tokens.
  Scanned scan();

  char32_t read() {
    if (pos_ >= text_.size()) {
      lastLen_ = 0;
      return kEof;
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
  kOther, kSpace, kIdent, kDigit, kSlash, kDash, kQuote, kNonAscii,
  kOpen, kClose, kStar, kComma, kQuestion,
};

inline constexpr std::array<Start, 256> kStart = [] {
  std::array<Start, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) t[c] = Start::kNonAscii;
    else if (kClass[c] & kSpace) t[c] = Start::kSpace;
    else if (kClass[c] & kLetter) t[c] = Start::kIdent;
    else if (kClass[c] & kDigit) t[c] = Start::kDigit;
  }
  t['`'] = t['['] = Start::kIdent;
  t['/'] = Start::kSlash;
  t['-'] = Start::kDash;
  t['\''] = t['"'] = Start::kQuote;
  t['('] = Start::kOpen;
  t[')'] = Start::kClose;
  t['*'] = Start::kStar;
  t[','] = Start::kComma;
  t['?'] = Start::kQuestion;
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
    case Start::kSpace: return scanWhitespace();
    case Start::kIdent: return scanIdent();
    case Start::kDigit: return scanNumber();
    case Start::kSlash: return followedBy('*') ? scanBlockComment() : single(Token::DIV);
    case Start::kDash: return followedBy('-') ? scanLineComment() : single(Token::SUB);
    case Start::kQuote: return scanQuoted();
    case Start::kNonAscii: return scanNonAscii();
    case Start::kOpen: return single(Token::OPEN_PARENTHESIS);
    case Start::kClose: return single(Token::CLOSE_PARENTHESIS);
    case Start::kStar: return single(Token::ASTERISK);
    case Start::kComma: return single(Token::COMMA);
    case Start::kQuestion: return single(Token::PLACEHOLDER_POS);
    case Start::kOther: break;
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
  std::string_view Text;
  std::string_view ErrorText;
};

// Reads a quoted string from `s`, which must be positioned on the opening
// quote (' or "). The string ends at its closing quote whether or not a
// backslash escapes a quote: where the two conventions disagree, it runs on
// until both agree that the text is outside a string (or to the end).
StringScan scanString(Scanner& s);

}  // namespace gl::sql
