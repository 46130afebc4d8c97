// Keyword-token lookup: a switch on the word length narrows the nineteen
// candidates to at most five, so most identifiers cost one length test.
#include "sql/token.h"

#include <array>
#include <cstddef>

namespace gl::sql {
namespace {

struct Word {
  std::string_view text;
  Token tok;
};

constexpr std::array kWords = {
    Word{"AS", Token::AS},           Word{"IN", Token::IN},
    Word{"FOR", Token::FOR},         Word{"SET", Token::SET},
    Word{"FROM", Token::FROM},       Word{"INTO", Token::INTO},
    Word{"JOIN", Token::JOIN},       Word{"BEGIN", Token::BEGIN},
    Word{"UNION", Token::UNION},     Word{"WHERE", Token::WHERE},
    Word{"SELECT", Token::SELECT},   Word{"UPDATE", Token::UPDATE},
    Word{"VALUES", Token::VALUES},   Word{"COMMIT", Token::COMMIT},
    Word{"DELETE", Token::DELETE},   Word{"INSERT", Token::INSERT},
    Word{"CONNECT", Token::CONNECT}, Word{"REPLACE", Token::REPLACE},
    Word{"ROLLBACK", Token::ROLLBACK},
};

constexpr size_t kMaxWord = 8;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Token keywordToken(std::string_view word) {
  if (word.size() < 2 || word.size() > kMaxWord) return Token::IDENT;
  char buf[kMaxWord];
  for (size_t i = 0; i < word.size(); ++i) buf[i] = upper(word[i]);
  std::string_view up(buf, word.size());
  for (const Word& w : kWords) {
    if (w.text.size() == up.size() && w.text == up) return w.tok;
  }
  return Token::IDENT;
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
