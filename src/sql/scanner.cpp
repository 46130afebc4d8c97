// Scanner: the statement text is prepared once (cut at the first NUL,
// invalid UTF-8 bytes replaced by U+FFFD in a private copy, only when there
// are any), so that every token after that is a slice of the prepared text.
// Only two kinds of token need text of their own, built in `scratch_`: an
// identifier whose quotes are dropped, and an unterminated string, which
// gets its closing quote added.
//
// All characters that steer scanning are ASCII and every byte of a
// multi-byte UTF-8 sequence is >= 0x80, so the token loops walk bytes; the
// character-wise `read`/`unread` serve ScanString and the dispatch in Scan.
#include "sql/scanner.h"

#include <cstdint>
#include <cstring>

#include "sql/keywords.h"

namespace gl::sql {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Characters that continue an unquoted identifier.
bool isIdentChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_' || c == '\\'; }
// Characters that may stand inside quotes without marking the name special.
bool isPlainNameChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_'; }

// Length (1-4) of the valid UTF-8 sequence at s[i], or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
size_t sequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned c = b(0);
  size_t avail = s.size() - i;
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (b(1) & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Offset of the first byte that is not part of a valid sequence, or s.size().
// ASCII runs are skipped eight bytes at a time.
size_t firstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n = sequenceLength(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string repair(std::string_view s, size_t from) {
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, from));
  for (size_t i = from; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// True when the inner text of a quoted name, upper-cased, is a keyword.
bool isQuotedKeyword(std::string_view inner) {
  char buf[40];
  if (inner.empty() || inner.size() > sizeof buf) return false;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return isSqlKeyword(std::string_view(buf, inner.size()));
}

}  // namespace

Scanner::Scanner(std::string_view text) {
  if (!text.empty()) {
    if (const void* nul = std::memchr(text.data(), 0, text.size())) {
      text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
    }
  }
  size_t bad = firstInvalid(text);
  if (bad < text.size()) {
    repaired_ = std::make_unique<std::string>(repair(text, bad));
    text_ = *repaired_;
  } else {
    text_ = text;
  }
}

char32_t Scanner::readMultibyte(unsigned char lead) {
  // The prepared text is valid UTF-8, so the lead byte gives the length.
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text_[pos_ + i]) & 0x3F);
  pos_ += n;
  lastLen_ = n;
  return cp;
}

Scanned Scanner::Scan() {
  const size_t start = pos_;
  const char32_t ch = read();
  if (ch == eof) return {Token::EOF_, {}};
  if (ch < 0x80) {
    const char c = static_cast<char>(ch);
    if (isWhitespace(c)) {
      unread();
      return scanWhitespace();
    }
    if (isLetter(c) || c == '`' || c == '[') {
      unread();
      return scanIdent();
    }
    if (isDigit(c)) {
      unread();
      return scanNumber();
    }
    switch (c) {
      case '/':
        if (read() == '*') return scanBlockComment(start);
        unread();
        return {Token::DIV, slice(start, pos_)};
      case '-':
        if (read() == '-') return scanLineComment(start);
        unread();
        return {Token::SUB, slice(start, pos_)};
      case '\'':
      case '"':
        unread();
        return scanQuoted();
      case '(': return {Token::OPEN_PARENTHESIS, slice(start, pos_)};
      case ')': return {Token::CLOSE_PARENTHESIS, slice(start, pos_)};
      case '*': return {Token::ASTERISK, slice(start, pos_)};
      case ',': return {Token::COMMA, slice(start, pos_)};
      case '?': return {Token::PLACEHOLDER_POS, slice(start, pos_)};
      default: break;
    }
  }
  return {Token::ILLEGAL, slice(start, pos_)};
}

Scanned Scanner::scanWhitespace() {
  const size_t start = pos_;
  while (pos_ < text_.size() && isWhitespace(text_[pos_])) ++pos_;
  lastLen_ = 0;
  return {Token::WS, slice(start, pos_)};
}

// Digits and dots make a NUMBER; a letter or "_" anywhere turns the token
// into an IDENT (1e5, 0x1F, 12abc), which may then also take backslashes.
Scanned Scanner::scanNumber() {
  const size_t start = pos_;
  Token kind = Token::NUMBER;
  for (; pos_ < text_.size(); ++pos_) {
    const char c = text_[pos_];
    if (isLetter(c) || c == '_') {
      kind = Token::IDENT;
    } else if (isDigit(c) || c == '.' || (c == '\\' && kind == Token::IDENT)) {
      continue;
    } else {
      break;
    }
  }
  lastLen_ = 0;
  return {kind, slice(start, pos_)};
}

// An identifier is a run of name characters with any number of parts quoted
// in backticks or brackets ([dbo].[users], `db`.`t`). A quoted part whose
// content is plain (letters, digits, "." and "_") and no keyword loses its
// quotes. Once a quoted part held anything else, the name is "special" and
// every later part keeps its quotes too. A doubled backtick inside backtick
// quotes stands for a backtick. The text is rebuilt in scratch_ only when
// some quotes are dropped.
Scanned Scanner::scanIdent() {
  const size_t start = pos_;
  const size_t n = text_.size();
  bool rebuilding = false;
  size_t copied = start;  // input before this offset is already in scratch_
  char quoted = 0;
  size_t openAt = 0;
  bool special = false;
  while (pos_ < n) {
    const char c = text_[pos_];
    if (quoted == 0) {
      if (isIdentChar(c)) {
        ++pos_;
      } else if (c == '`' || c == '[') {
        quoted = c;
        openAt = pos_++;
      } else {
        break;
      }
      continue;
    }
    const bool closes = quoted == '[' ? c == ']' : c == '`';
    if (!closes) {
      if (!isPlainNameChar(c)) special = true;
      ++pos_;
      continue;
    }
    if (quoted == '`' && pos_ + 1 < n && text_[pos_ + 1] == '`') {
      special = true;
      pos_ += 2;
      continue;
    }
    ++pos_;
    quoted = 0;
    if (special) continue;
    std::string_view inner = text_.substr(openAt + 1, pos_ - openAt - 2);
    if (isQuotedKeyword(inner)) continue;
    if (!rebuilding) {
      scratch_.clear();
      rebuilding = true;
    }
    scratch_.append(text_.substr(copied, openAt - copied));
    scratch_.append(inner);
    copied = pos_;
  }
  lastLen_ = 0;
  std::string_view text;
  if (rebuilding) {
    scratch_.append(text_.substr(copied, pos_ - copied));
    text = scratch_;
  } else {
    text = slice(start, pos_);
  }
  if (text.empty()) return {Token::ILLEGAL, text};
  return {keywordToken(text), text};
}

Scanned Scanner::scanQuoted() {
  StringScan s = ScanString(*this);
  if (s.error.empty()) return {Token::STRING, s.text};
  scratch_.assign(s.text);
  scratch_ += s.text.front();
  return {Token::ILLEGAL, scratch_};
}

Scanned Scanner::scanBlockComment(size_t start) {
  size_t end = text_.find("*/", pos_);
  if (end == std::string_view::npos) {
    pos_ = text_.size();
    lastLen_ = 0;
  } else {
    pos_ = end + 2;
    lastLen_ = 1;
  }
  return {Token::MULTILINECOMMENT, slice(start, pos_)};
}

Scanned Scanner::scanLineComment(size_t start) {
  size_t end = text_.find('\n', pos_);
  if (end == std::string_view::npos) {
    pos_ = text_.size();
    lastLen_ = 0;
  } else {
    pos_ = end + 1;
    lastLen_ = 1;
  }
  return {Token::ONELINECOMMENT, slice(start, pos_)};
}

StringScan ScanString(Scanner& s) {
  const size_t start = s.offset();
  const char32_t quote = s.read();
  for (;;) {
    char32_t c = s.read();
    if (c == Scanner::eof) break;
    if (c == quote) return {s.slice(start, s.offset()), {}};
    // A backslash protects the next character, the escape MySQL and
    // PostgreSQL's E'' strings use; without this, 'O\'Brien' would end
    // early and let the rest of the literal through.
    if (c == '\\' && s.read() == Scanner::eof) break;
  }
  return {s.slice(start, s.offset()), "bad string"};
}

}  // namespace gl::sql
