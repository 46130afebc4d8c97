// Token kinds of the SQL scanner and the lookup of the nineteen words that
// the parser acts on. The numeric values are stable: error texts print them.
#pragma once

#include <string_view>

namespace gl::sql {

enum class Token : int {
  ILLEGAL = 0,  // any other single character; an unterminated quoted string
  EOF_ = 1,     // end of input (EOF itself is a macro of <cstdio>)
  WS = 2,
  NUMBER = 3,
  STRING = 4,
  IDENT = 5,
  ASTERISK = 6,
  COMMA = 7,
  ADD = 8,  // never produced
  SUB = 9,
  DIV = 10,
  MUL = 11,  // never produced
  OPEN_PARENTHESIS = 12,
  CLOSE_PARENTHESIS = 13,
  PLACEHOLDER_POS = 14,
  MULTILINECOMMENT = 15,
  ONELINECOMMENT = 16,
  SELECT = 17,
  FROM = 18,
  UPDATE = 19,
  DELETE = 20,
  INSERT = 21,
  REPLACE = 22,
  INTO = 23,
  SET = 24,
  AS = 25,
  VALUES = 26,
  BEGIN = 27,
  ROLLBACK = 28,
  COMMIT = 29,
  IN = 30,
  UNION = 31,
  JOIN = 32,
  WHERE = 33,
  FOR = 34,
  CONNECT = 35,
};

// The keyword token (SELECT ... CONNECT) whose word equals `word` compared
// case-insensitively, or IDENT for any other word.
Token keywordToken(std::string_view word);

// The enumerator's name ("IDENT", "EOF", ...), for diagnostics.
std::string_view tokenName(Token t);

}  // namespace gl::sql
