// Keyword-token lookup: a switch on the word length narrows the nineteen
// candidates to at most six, each compared as one integer.
#include "sql/token.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gl::sql {
namespace {

// A word of up to eight characters packed into an integer, one byte per
// character, with bit 0x20 cleared. That upper-cases letters and never turns
// any other character into a letter, so equal keys mean equal words
// compared case-insensitively.
constexpr uint64_t pack(std::string_view w) {
  uint64_t key = 0;
  for (size_t i = 0; i < w.size(); ++i) key |= static_cast<uint64_t>(static_cast<unsigned char>(w[i]) & 0xDF) << (8 * i);
  return key;
}

struct Word {
  uint64_t Key;
  Token Tok;
};

constexpr Word word(std::string_view w, Token t) { return {pack(w), t}; }

// The keyword tokens by length (2 to 8).
constexpr Word kLen2[] = {word("AS", Token::AS), word("IN", Token::IN)};
constexpr Word kLen3[] = {word("FOR", Token::FOR), word("SET", Token::SET)};
constexpr Word kLen4[] = {word("FROM", Token::FROM), word("INTO", Token::INTO), word("JOIN", Token::JOIN)};
constexpr Word kLen5[] = {word("BEGIN", Token::BEGIN), word("UNION", Token::UNION), word("WHERE", Token::WHERE)};
constexpr Word kLen6[] = {word("SELECT", Token::SELECT), word("UPDATE", Token::UPDATE), word("VALUES", Token::VALUES),
                          word("COMMIT", Token::COMMIT), word("DELETE", Token::DELETE), word("INSERT", Token::INSERT)};
constexpr Word kLen7[] = {word("CONNECT", Token::CONNECT), word("REPLACE", Token::REPLACE)};
constexpr Word kLen8[] = {word("ROLLBACK", Token::ROLLBACK)};

template <size_t N>
Token find(const Word (&words)[N], uint64_t key) {
  for (const Word& w : words) {
    if (w.Key == key) return w.Tok;
  }
  return Token::IDENT;
}

// Packs 2 to 8 bytes with two overlapping loads; the bytes they share are
// the same, so OR-ing them is exact.
uint64_t packRuntime(std::string_view w) {
  const char* p = w.data();
  const size_t n = w.size();
  uint64_t lo, hi;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    lo = a;
    hi = static_cast<uint64_t>(b) << (8 * (n - 4));
  } else {
    uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    lo = a;
    hi = static_cast<uint64_t>(b) << (8 * (n - 2));
  }
  return (lo | hi) & (0xDFDFDFDFDFDFDFDFull >> (8 * (8 - n)));
}

}  // namespace

Token keywordToken(std::string_view w) {
  if (w.size() < 2 || w.size() > 8) return Token::IDENT;
  const uint64_t key = std::endian::native == std::endian::little ? packRuntime(w) : pack(w);
  switch (w.size()) {
    case 2: return find(kLen2, key);
    case 3: return find(kLen3, key);
    case 4: return find(kLen4, key);
    case 5: return find(kLen5, key);
    case 6: return find(kLen6, key);
    case 7: return find(kLen7, key);
    default: return find(kLen8, key);
  }
}

std::string_view tokenName(Token t) {
  static constexpr std::array<std::string_view, 36> kNames = {
      "ILLEGAL", "EOF", "WS", "NUMBER", "STRING", "IDENT", "ASTERISK", "COMMA",
      "ADD", "SUB", "DIV", "MUL", "OPEN_PARENTHESIS", "CLOSE_PARENTHESIS",
      "PLACEHOLDER_POS", "MULTILINECOMMENT", "ONELINECOMMENT", "SELECT", "FROM",
      "UPDATE", "DELETE", "INSERT", "REPLACE", "INTO", "SET", "AS", "VALUES",
      "BEGIN", "ROLLBACK", "COMMIT", "IN", "UNION", "JOIN", "WHERE", "FOR", "CONNECT",
  };
  auto i = static_cast<size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

}  // namespace gl::sql
