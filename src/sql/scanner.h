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
// of Scan. The scanner never fails: anything it cannot classify becomes an
// ILLEGAL token of one character.
#pragma once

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

  Scanned Scan();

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
  std::string_view slice(size_t from, size_t to) const { return {text_.data() + from, to - from}; }

 private:
  char32_t readMultibyte(unsigned char lead);
  size_t skipWhile(size_t from, uint8_t cls) const;
  bool followedBy(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }
  Scanned scanWhitespace();
  Scanned scanNumber();
  Scanned scanIdent();
  Scanned scanQuoted();
  Scanned scanBlockComment(size_t start);
  Scanned scanLineComment(size_t start);

  std::unique_ptr<std::string> repaired_;  // only for text with invalid UTF-8
  std::string_view text_;
  size_t pos_ = 0;
  size_t lastLen_ = 0;   // byte length of the last character read; 0 = nothing to push back
  std::string scratch_;  // text of the current token when it differs from the input
};

inline Scanner NewScanner(std::string_view text) { return Scanner(text); }

// The result of ScanString: the quoted text with its quotes, and the error
// "bad string" when the input ended before the closing quote (the text then
// runs from the opening quote to the end of the input).
struct StringScan {
  std::string_view text;
  std::string_view error;
};

// Reads a quoted string from `s`, which must be positioned on the opening
// quote (' or "). The string ends at the next unescaped quote of the same
// kind; a backslash takes the character after it into the string.
StringScan ScanString(Scanner& s);

}  // namespace gl::sql
