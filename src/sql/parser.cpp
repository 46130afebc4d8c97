// Parse: one pass over the tokens. Each token is acted on by its kind
// (write "?" for a literal, cut a list short, take a table name, ...) and
// the result is appended to Statement::Anonymized; at most one token is
// pushed back at a time (`buf`).
//
// Two counters cut lists short: `SkipCounter` counts the commas of a column
// list (3 after SELECT, 4 after SET or an INSERT's table) and, when it
// reaches 1, " [..] " is written and everything up to the next `SkipToken`
// (FROM, WHERE or VALUES) is dropped. Commas inside function calls do not
// count.
//
// Literals never pass through: numbers, strings and unterminated strings are
// written as "?" wherever they stand, including the places where the parser
// otherwise copies a token unchanged (the table of an UPDATE, the word after
// FOR, a single-quoted name after FROM). Comments are dropped wherever they
// stand, also where a name is expected.
#include "sql/parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sql/keywords.h"
#include "util/printf.h"
#include "util/text.h"

namespace gl::sql {
namespace {

bool isComment(Token t) { return t == Token::MULTILINECOMMENT || t == Token::ONELINECOMMENT; }

bool isUnterminatedString(const Scanned& t) {
  return t.Tok == Token::ILLEGAL && !t.lit().empty() && (t.lit()[0] == '\'' || t.lit()[0] == '"');
}

bool isLiteral(const Scanned& t) {
  return t.Tok == Token::NUMBER || t.Tok == Token::STRING || isUnterminatedString(t);
}

// A literal that cannot be a quoted name: double quotes quote names in
// standard SQL (INSERT INTO "orders"), single quotes never do. A
// double-quoted text with a backslash is no name either: where it ends
// depends on the escaping convention, and it may hold a value.
bool isValueLiteral(const Scanned& t) {
  if (t.Tok == Token::STRING) return t.lit().front() == '\'' || t.lit().find('\\') != std::string_view::npos;
  return isLiteral(t);
}

}  // namespace

// The anonymized text, appended to token by token. Room for the whole
// input (and then some) is made once per statement, so that a write is a
// bounds check and a copy of a few bytes, inlined; only texts that grow past
// their input (IN lists of one value, "(..)" for "()") may need more.
class Output {
 public:
  explicit Output(size_t expected) : buf_(expected, '\0') {}

  [[gnu::always_inline]] void write(std::string_view text) {
    const size_t n = text.size();
    if (n > buf_.size() - len_) grow(n);
    copy(buf_.data() + len_, text.data(), n);
    len_ += n;
  }
  [[gnu::always_inline]] void write(char c) {
    if (len_ == buf_.size()) grow(1);
    buf_[len_++] = c;
  }
  void clear() { len_ = 0; }
  std::string take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // Fixed-size copies of overlapping halves instead of a call to memcpy:
  // most token texts are a few bytes long.
  // 4 % of BM_Corpus/0 and /1, 5 % of BM_LargeStatement (bench/sql, instructions).
  [[gnu::always_inline]] static void copy(char* to, const char* from, size_t n) {
    if (n >= 8) {
      if (n > 16) {
        std::memcpy(to, from, n);
        return;
      }
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  void grow(size_t n) { buf_.resize(std::max(2 * buf_.size(), len_ + n + 16)); }

  std::string buf_;
  size_t len_ = 0;
};

struct Parser::State {
  explicit State(size_t inputSize) : Out(inputSize + 16) {}

  Statement Stmt;
  Output Out;
  Token SkipToken = Token::WHERE;
  int SkipCounter = 0;
  bool AtStart = true;
  bool CollectColumns = false;
  bool HadSubquery = false;
  bool FunctionParameters = false;
  std::string ErrorText;

  [[gnu::always_inline]] void write(std::string_view text) { Out.write(text); }
  [[gnu::always_inline]] void write(char c) { Out.write(c); }
  void setType(std::string_view type) {
    if (Stmt.Type.empty()) Stmt.Type = type;
  }
  // Room for a few tables at once: one allocation instead of one per growth.
  void addTable(std::string_view name) {
    if (Stmt.Tables.empty()) Stmt.Tables.reserve(4);
    Stmt.Tables.emplace_back(name);
  }
  // The end of a column list that `SkipCounter` counts: FROM, WHERE or
  // VALUES, whichever `SkipToken` holds.
  void reached(Token t) {
    if (t == SkipToken) SkipCounter = 0;
  }
};

// Inlined into every token loop of the parser: the scanner's dispatch then
// sits where the token is used.
[[gnu::always_inline]] inline Scanned Parser::scan() {
  if (buf_.Pushed == 1) {
    buf_.Pushed = 0;
    return buf_.Last;
  }
  buf_.Last = s_.scan();
  return buf_.Last;
}

Scanned Parser::scanIgnoreWhitespace() {
  Scanned t = scan();
  if (t.Tok == Token::WS) t = scan();
  return t;
}

// The next token that is neither whitespace nor a comment: where a name
// must follow, a comment between is dropped like everywhere else.
Scanned Parser::scanName() {
  Scanned t = scan();
  while (t.Tok == Token::WS || isComment(t.Tok)) t = scan();
  return t;
}

void Parser::skipParenthesis() {
  int depth = 1;
  for (;;) {
    Scanned t = scan();
    if (t.Tok == Token::EOF_) return;
    if (t.Tok == Token::OPEN_PARENTHESIS) {
      ++depth;
    } else if (t.Tok == Token::CLOSE_PARENTHESIS && --depth == 0) {
      return;
    }
  }
}

// Drops tokens up to the next one of kind `wanted`, which is pushed back.
// False at the end of input ("Expected IDENT, found EOF", which no caller
// needs).
bool Parser::skipUntil(Token wanted) {
  for (;;) {
    Scanned t = scan();
    if (t.Tok == wanted) {
      unscan();
      return true;
    }
    if (t.Tok == Token::EOF_) return false;
  }
}

// Every token kind is dispatched by one switch, with the scanner inlined
// into the loop: whitespace, literals and punctuation, most of the tokens,
// are written without a call.
ParseResult Parser::parse() {
  State st(s_.size());
  Scanned t = scanIgnoreWhitespace();
  for (;; st.AtStart = false, t = scan()) {
    Step step = Step::kNext;
    switch (t.Tok) {
      case Token::EOF_: return finish(st);
      case Token::WS: st.write(t.lit()); break;
      case Token::NUMBER:
      case Token::STRING: st.write('?'); break;
      case Token::IDENT: onIdent(st, t); break;
      case Token::COMMA: onComma(st); break;
      case Token::OPEN_PARENTHESIS:
        st.write('(');
        if (st.SkipToken != Token::VALUES) st.HadSubquery = true;
        break;
      case Token::CLOSE_PARENTHESIS:
        st.write(')');
        st.FunctionParameters = false;
        break;
      case Token::MULTILINECOMMENT:
      case Token::ONELINECOMMENT: break;
      case Token::SELECT:
        st.setType("SELECT");
        st.write(t.lit());
        st.SkipToken = Token::FROM;
        st.SkipCounter = 3;
        st.CollectColumns = true;
        break;
      case Token::UPDATE:
        if (st.AtStart) {
          step = onUpdate(st, t);
        } else {
          st.write(t.lit());
        }
        break;
      case Token::DELETE:
        st.setType("DELETE");
        st.write(t.lit());
        st.write(' ');
        skipUntil(Token::FROM);
        break;
      case Token::INSERT:
      case Token::REPLACE:
        if (st.AtStart) {
          step = onInsert(st, t);
        } else {
          st.write(t.lit());
        }
        break;
      case Token::SET:
        st.write(t.lit());
        st.SkipCounter = 4;
        st.CollectColumns = true;
        break;
      case Token::VALUES:
        st.reached(t.Tok);
        st.write(t.lit());
        st.write(" [..]");
        step = Step::kDone;
        break;
      case Token::BEGIN:
      case Token::ROLLBACK:
      case Token::COMMIT:
      case Token::CONNECT:
        st.setType(text::toUpper(t.lit()));
        st.write(t.lit());
        step = Step::kDone;
        break;
      case Token::IN: onIn(st, t); break;
      case Token::UNION: step = onUnion(st); break;
      case Token::FROM:
      case Token::JOIN:
        st.reached(t.Tok);
        step = onFromOrJoin(st, t);
        break;
      case Token::WHERE:
        st.reached(t.Tok);
        st.write(t.lit());
        st.CollectColumns = false;
        break;
      case Token::FOR: onFor(st, t); break;
      case Token::ILLEGAL:
        if (isUnterminatedString(t)) {
          st.write('?');
        } else {
          st.write(t.lit());
        }
        break;
      default: st.write(t.lit()); break;
    }
    if (step == Step::kFail) return Unexpected<ParseError>(ParseError{std::move(st.ErrorText), st.Out.take()});
    if (step == Step::kDone) break;
  }
  // A statement that ends early (at VALUES, at its first table) before any
  // statement keyword was met is of no known kind.
  if (st.Stmt.Type.empty()) st.Stmt.Type = "OTHER";
  st.Stmt.Anonymized = st.Out.take();
  return std::move(st.Stmt);
}

// The end of the input.
ParseResult Parser::finish(State& st) {
  st.Stmt.Anonymized = st.Out.take();
  if (st.Stmt.Type.empty()) {
    // Unknown kind: keep only the statement's leading keywords.
    st.Stmt.Anonymized = extractKeywords(st.Stmt.Anonymized);
    st.Stmt.Type = "OTHER";
  }
  return std::move(st.Stmt);
}

// A name. Keywords are told from names by the keyword set; a keyword
// written before "(" opens a function call, whose commas do not count. The
// byte after the name decides whether a "*" or a "(" follows (neither may
// be preceded by anything else in their token), so the common case needs
// no scanning ahead.
void Parser::onIdent(State& st, const Scanned& t) {
  const std::string_view text = t.lit();
  bool keyword;
  if (CollectColums && st.CollectColumns && !st.HadSubquery) {
    if (s_.peek() == '*') {
      // "t." and "*" make one name, which is no keyword.
      scan();
      st.Stmt.Columns.emplace_back(text).push_back('*');
      st.write(text);
      st.write('*');
      return;
    }
    keyword = isSqlKeyword(text);
    if (!keyword) st.Stmt.Columns.emplace_back(text);
  } else {
    keyword = isSqlKeyword(text);
  }
  st.write(text);
  if (!keyword) return;
  if (scan_detail::is(s_.peek(), scan_detail::kSpace)) st.write(scan().lit());
  if (s_.peek() == '(') st.FunctionParameters = true;
}

void Parser::onComma(State& st) {
  st.write(',');
  if (st.FunctionParameters || AvoidSkips || st.SkipCounter <= 0) return;
  if (--st.SkipCounter == 1) {
    st.write(" [..] ");
    skipUntil(st.SkipToken);
  }
}

// UPDATE at the start: the table is the last name before SET, "," or AS, so
// that "UPDATE db.users u SET" names the alias u; the words before it are
// dropped.
Parser::Step Parser::onUpdate(State& st, const Scanned& t) {
  st.setType("UPDATE");
  st.write(t.lit());
  st.write(" ");
  Scanned next = scanName();
  if (next.Tok != Token::IDENT) {
    st.ErrorText = "Expected IDENT, found " + gl::quote(next.lit());
    return Step::kFail;
  }
  std::string table(next.lit());
  bool literal = false;
  for (;;) {
    next = scanName();
    if (next.Tok == Token::SET || next.Tok == Token::COMMA || next.Tok == Token::AS) break;
    if (next.Tok == Token::EOF_) {
      st.ErrorText = "Expected IDENT, found EOT";
      return Step::kFail;
    }
    table.assign(next.lit());
    literal = isLiteral(next);
  }
  unscan();
  if (literal) {
    st.write("?");  // a value of a join condition is no table name
  } else {
    st.write(table);
    st.addTable(table);
  }
  if (next.Tok != Token::COMMA) st.write(" ");
  return StopOnTable ? Step::kDone : Step::kNext;
}

// INSERT or REPLACE at the start: whatever stands before INTO (IGNORE,
// LOW_PRIORITY, hints) is dropped; the word after INTO is the table.
Parser::Step Parser::onInsert(State& st, const Scanned& t) {
  st.setType(t.Tok == Token::INSERT ? "INSERT" : "REPLACE");
  st.write(t.lit());
  st.write(" ");
  skipUntil(Token::INTO);
  Scanned into = scanName();
  st.write(into.lit());
  st.write(" ");
  Scanned table = scanName();
  if (isValueLiteral(table)) {
    st.write("?");
  } else {
    st.write(table.lit());
    if (!table.lit().empty()) st.addTable(table.lit());
  }
  if (StopOnTable) return Step::kDone;
  st.SkipToken = Token::VALUES;
  st.SkipCounter = 4;
  st.CollectColumns = true;
  return Step::kNext;
}

// IN ( list ) becomes IN ([..]); IN (SELECT ...) is parsed as a sub-query.
void Parser::onIn(State& st, const Scanned& t) {
  st.write(t.lit());
  Scanned next = scanIgnoreWhitespace();
  if (next.Tok != Token::OPEN_PARENTHESIS) {
    unscan();
    return;
  }
  st.write(" (");
  next = scanIgnoreWhitespace();
  if (next.Tok == Token::SELECT) {
    unscan();
    st.HadSubquery = true;
    return;
  }
  st.write("[..]");
  unscan();
  skipParenthesis();
  unscan();  // the closing ")" is written next
}

Parser::Step Parser::onUnion(State& st) {
  st.write("UNION");
  if (AvoidSkips) return Step::kNext;
  st.write(" [..]");
  if (st.Stmt.Type.empty()) {
    st.Out.clear();
    st.write("Other");
    st.Stmt.Type = "OTHER";
  }
  return Step::kDone;
}

Parser::Step Parser::onFromOrJoin(State& st, const Scanned& t) {
  st.write(t.lit());
  st.write(" ");
  Scanned next = scanName();
  switch (next.Tok) {
    case Token::IDENT:
    case Token::STRING: {
      if (isValueLiteral(next)) {
        // A single-quoted string is a value (TRIM('x' FROM 'y')), not a name.
        st.write("?");
        st.CollectColumns = false;
        return Step::kNext;
      }
      std::string_view name = next.Tok == Token::STRING ? text::trim(next.lit(), "\"") : next.lit();
      st.write(name);
      st.addTable(name);
      if (StopOnTable) return Step::kDone;
      break;
    }
    case Token::OPEN_PARENTHESIS:
      if (AvoidSkips) {
        st.write("(");
        st.HadSubquery = true;
      } else {
        st.write("(..)");
        skipParenthesis();
      }
      break;
    default:
      st.ErrorText = "Expected IDENT, found " + gl::quote(next.lit()) + " (" +
                 std::to_string(static_cast<int>(next.Tok)) + ")";
      return Step::kFail;
  }
  st.CollectColumns = false;
  return Step::kNext;
}

// FOR UPDATE, FOR SHARE: the next word is copied as it stands.
void Parser::onFor(State& st, const Scanned& t) {
  st.write(t.lit());
  st.write(" ");
  Scanned next = scanName();
  st.write(isLiteral(next) ? std::string_view("?") : next.lit());
}

std::string Parser::extractKeywords(std::string_view text) {
  s_ = Scanner(text);
  buf_ = Buffer{};
  std::string out;
  for (;;) {
    Scanned t = scan();
    if (t.Tok == Token::WS || isComment(t.Tok)) continue;
    if (t.Tok == Token::EOF_) break;
    if (isSqlKeyword(t.lit())) {
      out.append(t.lit());
      out += ' ';
      continue;
    }
    if (!isLiteral(t)) out.append(t.lit());
    break;
  }
  return out;
}

}  // namespace gl::sql
