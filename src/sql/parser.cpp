// Parse: one pass over the tokens. Each token is acted on by its kind
// (write "?" for a literal, cut a list short, take a table name, ...) and
// the result is appended to Statement::Anonymized; at most one token is
// pushed back at a time (`buf`).
//
// Two counters cut lists short: `skipCounter` counts the commas of a column
// list (3 after SELECT, 4 after SET or an INSERT's table) and, when it
// reaches 1, " [..] " is written and everything up to the next `skipToken`
// (FROM, WHERE or VALUES) is dropped. Commas inside function calls do not
// count.
//
// Literals never pass through: numbers, strings and unterminated strings are
// written as "?" wherever they stand, including the places where the parser
// otherwise copies a token unchanged (the table of an UPDATE, the word after
// FOR, a single-quoted name after FROM). Comments are dropped wherever they
// stand, also where a name is expected.
#include "sql/parser.h"

#include <cstdint>
#include <cstdio>

#include "sql/keywords.h"

namespace gl::sql {
namespace {

bool isComment(Token t) { return t == Token::MULTILINECOMMENT || t == Token::ONELINECOMMENT; }

bool isUnterminatedString(const Scanned& t) {
  return t.tok == Token::ILLEGAL && !t.lit().empty() && (t.lit()[0] == '\'' || t.lit()[0] == '"');
}

bool isLiteral(const Scanned& t) {
  return t.tok == Token::NUMBER || t.tok == Token::STRING || isUnterminatedString(t);
}

// A literal that cannot be a quoted name: double quotes quote names in
// standard SQL (INSERT INTO "orders"), single quotes never do.
bool isValueLiteral(const Scanned& t) {
  if (t.tok == Token::STRING) return t.lit().front() == '\'';
  return isLiteral(t);
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Code points printed as escapes by quote(): controls, format characters,
// separators, private use and noncharacters.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return false;
  if ((cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  return cp < 0xF0000;
}

// `s` in double quotes with backslash escapes (the %q of the error texts).
// The text comes from the scanner, so it is valid UTF-8.
std::string quote(std::string_view s) {
  std::string out = "\"";
  char hex[16];
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + n > s.size()) n = s.size() - i;
      char32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (isPrintable(cp)) {
        out.append(s.substr(i, n));
      } else {
        std::snprintf(hex, sizeof hex, cp <= 0xFFFF ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(cp));
        out += hex;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string_view trimDoubleQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

struct Parser::State {
  Statement stmt;
  Token skipToken = Token::WHERE;
  int skipCounter = 0;
  bool atStart = true;
  bool collectColumns = false;
  bool hadSubquery = false;
  bool functionParameters = false;
  std::string error;

  void write(std::string_view text) {
    if (text.size() == 1) {
      stmt.Anonymized.push_back(text[0]);
    } else {
      stmt.Anonymized.append(text);
    }
  }
  void setType(std::string_view type) {
    if (stmt.Type.empty()) stmt.Type = type;
  }
  // Room for a few tables at once: one allocation instead of one per growth.
  void addTable(std::string_view name) {
    if (stmt.Tables.empty()) stmt.Tables.reserve(4);
    stmt.Tables.emplace_back(name);
  }
};

Scanned Parser::scan() {
  if (buf.n == 1) {
    buf.n = 0;
    return buf.last;
  }
  buf.last = s.Scan();
  return buf.last;
}

Scanned Parser::scanIgnoreWhitespace() {
  Scanned t = scan();
  if (t.tok == Token::WS) t = scan();
  return t;
}

// The next token that is neither whitespace nor a comment: where a name
// must follow, a comment between is dropped like everywhere else.
Scanned Parser::scanName() {
  Scanned t = scan();
  while (t.tok == Token::WS || isComment(t.tok)) t = scan();
  return t;
}

void Parser::skipParenthesis() {
  int depth = 1;
  for (;;) {
    Scanned t = scan();
    if (t.tok == Token::EOF_) return;
    if (t.tok == Token::OPEN_PARENTHESIS) {
      ++depth;
    } else if (t.tok == Token::CLOSE_PARENTHESIS && --depth == 0) {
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
    if (t.tok == wanted) {
      unscan();
      return true;
    }
    if (t.tok == Token::EOF_) return false;
  }
}

ParseResult Parser::Parse() {
  State st;
  st.stmt.Anonymized.reserve(s.size() + 16);
  Scanned t = scanIgnoreWhitespace();
  for (;;) {
    if (t.tok == Token::EOF_) {
      if (st.stmt.Type.empty()) {
        // Unknown kind: keep only the statement's leading keywords.
        std::string written = std::move(st.stmt.Anonymized);
        st.stmt.Anonymized = ExtractKeywords(written);
        st.stmt.Type = "OTHER";
      }
      break;
    }
    if (t.tok == st.skipToken) st.skipCounter = 0;
    // The most frequent tokens are handled here; act() takes the rest.
    if (t.tok == Token::WS) {
      st.write(t.lit());
    } else if (t.tok == Token::NUMBER || t.tok == Token::STRING) {
      st.write("?");
    } else {
      Step step = act(st, t);
      if (step == Step::Fail) return {std::nullopt, std::move(st.error), std::move(st.stmt.Anonymized)};
      if (step == Step::Done) break;
    }
    st.atStart = false;
    t = scan();
  }
  // A statement that ends early (at VALUES, at its first table) before any
  // statement keyword was met is of no known kind.
  if (st.stmt.Type.empty()) st.stmt.Type = "OTHER";
  return {std::move(st.stmt), {}, {}};
}

Parser::Step Parser::act(State& st, const Scanned& t) {
  switch (t.tok) {
    case Token::NUMBER:
    case Token::STRING: st.write("?"); break;
    case Token::IDENT: return onIdent(st, t);
    case Token::COMMA: onComma(st); break;
    case Token::OPEN_PARENTHESIS:
      st.write("(");
      if (st.skipToken != Token::VALUES) st.hadSubquery = true;
      break;
    case Token::CLOSE_PARENTHESIS:
      st.write(")");
      st.functionParameters = false;
      break;
    case Token::MULTILINECOMMENT:
    case Token::ONELINECOMMENT: break;
    case Token::SELECT:
      st.setType("SELECT");
      st.write(t.lit());
      st.skipToken = Token::FROM;
      st.skipCounter = 3;
      st.collectColumns = true;
      break;
    case Token::UPDATE:
      if (st.atStart) return onUpdate(st, t);
      st.write(t.lit());
      break;
    case Token::DELETE:
      st.setType("DELETE");
      st.write(t.lit());
      st.write(" ");
      skipUntil(Token::FROM);
      break;
    case Token::INSERT:
    case Token::REPLACE:
      if (st.atStart) return onInsert(st, t);
      st.write(t.lit());
      break;
    case Token::SET:
      st.write(t.lit());
      st.skipCounter = 4;
      st.collectColumns = true;
      break;
    case Token::VALUES:
      st.write(t.lit());
      st.write(" [..]");
      return Step::Done;
    case Token::BEGIN:
    case Token::ROLLBACK:
    case Token::COMMIT:
    case Token::CONNECT:
      st.setType(upperAscii(t.lit()));
      st.write(t.lit());
      return Step::Done;
    case Token::IN: onIn(st, t); break;
    case Token::UNION: return onUnion(st);
    case Token::FROM:
    case Token::JOIN: return onFromOrJoin(st, t);
    case Token::WHERE:
      st.write(t.lit());
      st.collectColumns = false;
      break;
    case Token::FOR: onFor(st, t); break;
    case Token::ILLEGAL: st.write(isUnterminatedString(t) ? std::string_view("?") : t.lit()); break;
    default: st.write(t.lit()); break;
  }
  return Step::Next;
}

Parser::Step Parser::onIdent(State& st, const Scanned& t) {
  std::string_view text = t.lit();
  std::string column;
  bool keyword;
  if (CollectColums && st.collectColumns && !st.hadSubquery) {
    // Own the text first: scanning ahead may reuse the scanner's buffer.
    column.assign(t.lit());
    Scanned next = scan();
    if (next.tok == Token::ASTERISK) {
      column += next.lit();  // "t." and "*" make one name
    } else {
      unscan();
    }
    text = column;
    keyword = isSqlKeyword(text);
    if (!keyword) st.stmt.Columns.push_back(column);
  } else {
    keyword = isSqlKeyword(text);
  }
  st.write(text);
  if (keyword) {
    Scanned next = scan();
    if (next.tok == Token::WS) {
      st.write(next.lit());
      next = scan();
    }
    unscan();
    if (next.tok == Token::OPEN_PARENTHESIS) st.functionParameters = true;
  }
  return Step::Next;
}

void Parser::onComma(State& st) {
  st.write(",");
  if (st.functionParameters || AvoidSkips || st.skipCounter <= 0) return;
  if (--st.skipCounter == 1) {
    st.write(" [..] ");
    skipUntil(st.skipToken);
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
  if (next.tok != Token::IDENT) {
    st.error = "Expected IDENT, found " + quote(next.lit());
    return Step::Fail;
  }
  std::string table(next.lit());
  bool literal = false;
  for (;;) {
    next = scanName();
    if (next.tok == Token::SET || next.tok == Token::COMMA || next.tok == Token::AS) break;
    if (next.tok == Token::EOF_) {
      st.error = "Expected IDENT, found EOT";
      return Step::Fail;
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
  if (next.tok != Token::COMMA) st.write(" ");
  return StopOnTable ? Step::Done : Step::Next;
}

// INSERT or REPLACE at the start: whatever stands before INTO (IGNORE,
// LOW_PRIORITY, hints) is dropped; the word after INTO is the table.
Parser::Step Parser::onInsert(State& st, const Scanned& t) {
  st.setType(t.tok == Token::INSERT ? "INSERT" : "REPLACE");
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
  if (StopOnTable) return Step::Done;
  st.skipToken = Token::VALUES;
  st.skipCounter = 4;
  st.collectColumns = true;
  return Step::Next;
}

// IN ( list ) becomes IN ([..]); IN (SELECT ...) is parsed as a sub-query.
void Parser::onIn(State& st, const Scanned& t) {
  st.write(t.lit());
  Scanned next = scanIgnoreWhitespace();
  if (next.tok != Token::OPEN_PARENTHESIS) {
    unscan();
    return;
  }
  st.write(" (");
  next = scanIgnoreWhitespace();
  if (next.tok == Token::SELECT) {
    unscan();
    st.hadSubquery = true;
    return;
  }
  st.write("[..]");
  unscan();
  skipParenthesis();
  unscan();  // the closing ")" is written next
}

Parser::Step Parser::onUnion(State& st) {
  st.write("UNION");
  if (AvoidSkips) return Step::Next;
  st.write(" [..]");
  if (st.stmt.Type.empty()) {
    st.stmt.Anonymized.clear();
    st.write("Other");
    st.stmt.Type = "OTHER";
  }
  return Step::Done;
}

Parser::Step Parser::onFromOrJoin(State& st, const Scanned& t) {
  st.write(t.lit());
  st.write(" ");
  Scanned next = scanName();
  switch (next.tok) {
    case Token::IDENT:
    case Token::STRING: {
      if (isValueLiteral(next)) {
        // A single-quoted string is a value (TRIM('x' FROM 'y')), not a name.
        st.write("?");
        st.collectColumns = false;
        return Step::Next;
      }
      std::string_view name = next.tok == Token::STRING ? trimDoubleQuotes(next.lit()) : next.lit();
      st.write(name);
      st.addTable(name);
      if (StopOnTable) return Step::Done;
      break;
    }
    case Token::OPEN_PARENTHESIS:
      if (AvoidSkips) {
        st.write("(");
        st.hadSubquery = true;
      } else {
        st.write("(..)");
        skipParenthesis();
      }
      break;
    default:
      st.error = "Expected IDENT, found " + quote(next.lit()) + " (" +
                 std::to_string(static_cast<int>(next.tok)) + ")";
      return Step::Fail;
  }
  st.collectColumns = false;
  return Step::Next;
}

// FOR UPDATE, FOR SHARE: the next word is copied as it stands.
void Parser::onFor(State& st, const Scanned& t) {
  st.write(t.lit());
  st.write(" ");
  Scanned next = scanName();
  st.write(isLiteral(next) ? std::string_view("?") : next.lit());
}

std::string Parser::ExtractKeywords(std::string_view text) {
  s = Scanner(text);
  buf = Buffer{};
  std::string out;
  for (;;) {
    Scanned t = scan();
    if (t.tok == Token::WS || isComment(t.tok)) continue;
    if (t.tok == Token::EOF_) break;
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
