// Parser: turns one SQL statement into a Statement that may leave the host.
//
// Numbers and quoted strings become "?", comments disappear, long column,
// value and IN lists, sub-queries and unions are cut short with fixed markers
// ("[..]", "(..)"), and the statement kind, its tables and (with
// CollectColums) its column names are extracted. The parser acts on a few
// keywords only and copies everything else through token by token, so it
// accepts any text; it fails only where a table name must follow UPDATE,
// FROM or JOIN and does not.
//
//   Parser p(sql);
//   p.AvoidSkips = true;
//   ParseResult r = p.parse();   // *r, or r.error().Message and .Partial
//
// A Parser serves one statement; it holds no state shared with others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/scanner.h"
#include "sql/token.h"
#include "util/expected.h"

namespace gl::sql {

struct Statement {
  // "SELECT", "UPDATE", "DELETE", "INSERT", "REPLACE", "BEGIN", "ROLLBACK",
  // "COMMIT", "CONNECT" or "OTHER".
  std::string Type;
  std::vector<std::string> Tables;   // in the order met
  std::vector<std::string> Columns;  // only with CollectColums
  std::string Anonymized;
};

// A failed parse: why, and the anonymized text written up to the failure.
struct ParseError {
  std::string Message;
  std::string Partial;
};

using ParseResult = Expected<Statement, ParseError>;

class Parser {
 public:
  // The parser keeps a view of `text`: the text must outlive it.
  explicit Parser(std::string_view text) : s_(text) {}

  bool StopOnTable = false;    // stop as soon as the first table is known
  bool AvoidSkips = false;     // never cut lists, sub-queries or unions short
  // Misspelled on purpose: the product's option is named so.
  bool CollectColums = false;  // collect column names into Statement::Columns

  ParseResult parse();

  // The leading keywords of `text` (each followed by a blank) and the first
  // word after them unless that is a string or number. Scans `text` with a
  // new scanner, which replaces this parser's one.
  std::string extractKeywords(std::string_view text);

 private:
  struct Buffer {
    Scanned Last;  // tok and lit of the last token read
    int Pushed = 0;     // 1 while it is pushed back
  };
  struct State;
  enum class Step { kNext, kDone, kFail };

  Scanned scan();
  void unscan() { buf_.Pushed = 1; }
  Scanned scanIgnoreWhitespace();
  Scanned scanName();
  void skipParenthesis();
  bool skipUntil(Token wanted);

  ParseResult finish(State& st);
  void onIdent(State& st, const Scanned& t);
  void onComma(State& st);
  Step onUpdate(State& st, const Scanned& t);
  Step onInsert(State& st, const Scanned& t);
  void onIn(State& st, const Scanned& t);
  Step onUnion(State& st);
  Step onFromOrJoin(State& st, const Scanned& t);
  void onFor(State& st, const Scanned& t);

  Scanner s_;
  Buffer buf_;
};

}  // namespace gl::sql
