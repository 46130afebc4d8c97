// Scanner: the statement text is prepared once (cut at the first NUL,
// invalid UTF-8 bytes replaced by U+FFFD in a private copy, only when there
// are any), so that every token after that is a slice of the prepared text.
// Only two kinds of token need text of their own, built in `scratch_`: an
// identifier whose quotes are dropped, and an unterminated string, which
// gets its closing quote added.
//
// All characters that steer scanning are ASCII and every byte of a
// multi-byte UTF-8 sequence is >= 0x80, so the token loops walk bytes; the
// character-wise `read`/`unread` serve scanString and non-ASCII characters.
#include "sql/scanner.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "sql/keywords.h"
#include "util/utf8.h"

namespace gl::sql {
namespace {

using namespace scan_detail;

// The offset of the first byte at or after `from` that is not of class
// `cls`. Local pointers keep the loop in registers.
size_t skipWhileIn(std::string_view text, size_t from, uint8_t cls) {
  const char* p = text.data() + from;
  const char* end = text.data() + text.size();
  while (p < end && is(*p, cls)) ++p;
  return static_cast<size_t>(p - text.data());
}

bool isLetter(char c) { return is(c, kLetter); }
bool isDigit(char c) { return is(c, kDigit); }
// Characters that continue an unquoted identifier: letters, digits, ".",
// "_" and backslash.
bool isIdentChar(char c) { return is(c, kIdent); }
// Characters that may stand inside quotes without marking the name special.
bool isPlainNameChar(char c) { return is(c, kPlainName); }

// Where the usable text ends and where its first invalid UTF-8 byte is
// (`end` when there is none). The text ends at the first NUL. Runs of ASCII
// without NUL are skipped sixteen or eight bytes at a time.
struct Prepared {
  size_t End;
  size_t FirstInvalid;
};

// True when none of the eight bytes at `p` is NUL or above 0x7F: a byte
// of 0x01 to 0x7F minus one keeps its high bit clear, and without a zero
// byte there is no borrow between bytes.
// 10 % of BM_Corpus/0, 13 % of BM_LargeStatement against a byte loop (bench/sql, instructions).
bool plainAscii8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (((w - kOnes) | w) & kHighs) == 0;
}

Prepared prepare(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0, invalid = std::string_view::npos;
  for (;;) {
    while (i + 16 <= n && plainAscii8(p + i) && plainAscii8(p + i + 8)) i += 16;
    while (i + 8 <= n && plainAscii8(p + i)) i += 8;
    // Fewer than eight bytes left: the last eight cover them.
    if (i < n && i + 8 > n && n >= 8 && plainAscii8(p + n - 8)) i = n;
    if (i >= n || p[i] == '\0') break;
    size_t len = utf8::validSequenceLength(s.substr(i));
    if (len == 0) {
      if (invalid == std::string_view::npos) invalid = i;
      len = 1;
    }
    i += len;
  }
  return {i, invalid == std::string_view::npos ? i : invalid};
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
  if (text.size() > UINT32_MAX - 1) text = text.substr(0, UINT32_MAX - 1);
  Prepared p = prepare(text);
  text = text.substr(0, p.End);
  if (p.FirstInvalid < p.End) {
    repaired_ = std::make_unique<std::string>(utf8::repair(text));
    text_ = *repaired_;
  } else {
    text_ = text;
  }
}

char32_t Scanner::readMultibyte(unsigned char lead) {
  // The prepared text is valid UTF-8, so the lead byte gives the length.
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = utf8::decode(text_.substr(pos_, n));
  pos_ += n;
  lastLen_ = n;
  return cp;
}

// A character outside ASCII is an ILLEGAL token of its own.
Scanned Scanner::scanNonAscii() {
  const size_t start = pos_;
  read();  // one whole UTF-8 character
  return {Token::ILLEGAL, slice(start, pos_)};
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
//
// Most names have no quoted part: scanIdent takes the run of name
// characters and hands over to scanQuotedIdent only when a quote follows.
Scanned Scanner::scanIdent() {
  const size_t start = pos_;
  pos_ = skipWhileIn(text_, pos_, kIdent);
  if (pos_ < text_.size() && (text_[pos_] == '`' || text_[pos_] == '[')) return scanQuotedIdent(start);
  lastLen_ = 0;
  std::string_view text = slice(start, pos_);
  return {keywordToken(text), text};
}

Scanned Scanner::scanQuotedIdent(size_t start) {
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
  if (quoted != 0) {
    // The quote never closes: the name ends before it and the text after
    // it is scanned again as statement text, so that its literals are
    // found. A lone quote character is a token of its own.
    pos_ = openAt;
    if (pos_ == start) {
      ++pos_;
      return {Token::ILLEGAL, slice(start, pos_)};
    }
  }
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
  // Most strings hold no backslash before their closing quote: there both
  // quoting conventions end them, and the two readings of scanString need
  // not run. Found with two memchr-like searches, a statement of many
  // strings parses 15 % faster than through scanString alone (sql_bench
  // BM_LargeStatement/102400/1: 193 against 231 us).
  const size_t start = pos_;
  size_t close = text_.find(text_[pos_], pos_ + 1);
  if (close != std::string_view::npos && text_.substr(pos_ + 1, close - pos_ - 1).find('\\') == std::string_view::npos) {
    pos_ = close + 1;
    lastLen_ = 1;
    return {Token::STRING, slice(start, pos_)};
  }
  StringScan s = scanString(*this);
  if (s.ErrorText.empty()) return {Token::STRING, s.Text};
  scratch_.assign(s.Text);
  scratch_ += s.Text.front();
  return {Token::ILLEGAL, scratch_};
}

// pos_ is on the "/" of "/*".
Scanned Scanner::scanBlockComment() {
  const size_t start = pos_;
  pos_ += 2;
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

// pos_ is on the first "-" of "--".
Scanned Scanner::scanLineComment() {
  const size_t start = pos_;
  pos_ += 2;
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

// Two readings of the text run side by side, each knowing whether it is
// inside a string and in which quote: one takes a backslash as an escape
// (MySQL, PostgreSQL's E'' strings), the other as an ordinary character
// (standard SQL). They agree until a backslash stands in a string; from
// there they may see strings in different places ('C:\' AND s = 'abc' is
// two strings to one and one string followed by abc to the other). The
// token ends at the first point where both are outside a string, so no
// text that either reading takes for a literal is left out of it; where
// they never agree again, it runs to the end of the input.
StringScan scanString(Scanner& s) {
  const size_t start = s.offset();
  const char32_t quote = s.read();
  char32_t plain = quote, escaping = quote;  // the open quote of each reading; 0 outside
  bool escaped = false;                      // the escaping reading just read a backslash
  for (;;) {
    char32_t c = s.read();
    if (c == Scanner::kEof) break;
    const bool isQuote = c == '\'' || c == '"';
    if (plain != 0) {
      if (c == plain) plain = 0;
    } else if (isQuote) {
      plain = c;
    }
    if (escaped) {
      escaped = false;
    } else if (escaping != 0) {
      if (c == '\\') {
        escaped = true;
      } else if (c == escaping) {
        escaping = 0;
      }
    } else if (isQuote) {
      escaping = c;
    }
    if (plain == 0 && escaping == 0) return {s.slice(start, s.offset()), {}};
  }
  return {s.slice(start, s.offset()), "bad string"};
}

}  // namespace gl::sql
