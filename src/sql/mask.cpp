// How literals are masked: the statement is scanned token by token and
// numbers and strings are written as "?".
#include "sql/mask.h"

#include "sql/scanner.h"

namespace gl::sql {

std::string maskLiterals(std::string_view statement) {
  Scanner s(statement);
  std::string out;
  out.reserve(statement.size());
  for (;;) {
    Scanned t = s.scan();
    switch (t.Tok) {
      case Token::EOF_: return out;
      case Token::NUMBER:
      case Token::STRING: out += '?'; break;
      case Token::MULTILINECOMMENT:
      case Token::ONELINECOMMENT: break;
      case Token::ILLEGAL: {
        std::string_view lit = t.lit();
        // An unterminated string.
        if (!lit.empty() && (lit[0] == '\'' || lit[0] == '"')) {
          out += '?';
        } else {
          out += lit;
        }
        break;
      }
      default: out += t.lit(); break;
    }
  }
}

}  // namespace gl::sql
