// The corpus through the library, and the privacy property: no quoted
// string and no standalone number of the input survives in the anonymized
// or partial text, except where the rules keep a text as a name (a
// double-quoted name after FROM, JOIN or INTO) or never saw a literal
// (identifiers such as 0x1F, 1e5 or 12abc; anything inside a comment or in
// a closed bracket- or backtick-quoted name). The input's literals are
// listed twice, once taking a backslash in a string as an escape and once
// as an ordinary character, and neither list may survive.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus.h"
#include "sql/parser.h"

namespace gl::sql::test {
namespace {

const std::vector<CorpusEntry>& corpus() {
  static const std::vector<CorpusEntry> entries = loadCorpus(GL_SQL_CORPUS);
  return entries;
}

TEST(Corpus, IsLargeAndVaried) {
  EXPECT_GE(corpus().size(), 100u);
}

TEST(Corpus, LibraryGivesTheExpectedResults) {
  for (const CorpusEntry& e : corpus()) {
    SCOPED_TRACE(e.sql);
    ParseResult r = parseWithOptions(e.sql, e.options);
    if (e.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message, *e.error);
      EXPECT_EQ(r.error().Partial, e.partial.value_or(""));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Type, e.type.value_or(""));
    EXPECT_EQ(r->Anonymized, e.anonymized.value_or(""));
    EXPECT_EQ(r->Tables, e.tables);
    EXPECT_EQ(r->Columns, e.columns);
  }
}

// An independent, simple reading of the input that lists its literals.
struct Literals {
  std::vector<std::string> strings;  // with their quotes
  std::vector<std::string> numbers;
  std::string code;  // the input with every literal blanked out
};

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\\';
}

bool endsWithWord(const std::string& text, size_t end, std::string_view word) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[end - word.size() + i])) != word[i]) return false;
  }
  return end == word.size() || !isNameChar(text[end - word.size() - 1]);
}

// `backslashEscapes`: a backslash in a string protects the next character
// (MySQL); otherwise it is an ordinary character (standard SQL).
Literals findLiterals(const std::string& s, bool backslashEscapes) {
  Literals out;
  out.code = s;
  size_t i = 0;
  auto skipTo = [&](std::string_view close) {
    size_t at = s.find(close, i);
    i = at == std::string::npos ? s.size() : at + close.size();
  };
  while (i < s.size()) {
    char c = s[i];
    if (s.compare(i, 2, "--") == 0) {
      skipTo("\n");
    } else if (s.compare(i, 2, "/*") == 0) {
      i += 2;
      skipTo("*/");
    } else if (c == '[' || c == '`') {
      // A name quote that never closes quotes nothing.
      ++i;
      if (s.find(c == '[' ? ']' : '`', i) != std::string::npos) skipTo(c == '[' ? "]" : "`");
    } else if (c == '\'' || c == '"') {
      size_t start = i++;
      while (i < s.size() && s[i] != c) i += s[i] == '\\' && backslashEscapes ? 2 : 1;
      i = std::min(i + 1, s.size());
      bool name = c == '"' && (endsWithWord(s, start, "FROM") || endsWithWord(s, start, "JOIN") ||
                               endsWithWord(s, start, "INTO"));
      if (!name) {
        out.strings.push_back(s.substr(start, i - start));
        std::fill(out.code.begin() + static_cast<std::ptrdiff_t>(start), out.code.begin() + static_cast<std::ptrdiff_t>(i), ' ');
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) && (i == 0 || !isNameChar(s[i - 1]))) {
      size_t start = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      if (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
        while (i < s.size() && isNameChar(s[i])) ++i;  // 1e5, 0x1F: a name
      } else {
        out.numbers.push_back(s.substr(start, i - start));
        std::fill(out.code.begin() + static_cast<std::ptrdiff_t>(start), out.code.begin() + static_cast<std::ptrdiff_t>(i), ' ');
      }
    } else if (isNameChar(c)) {
      while (i < s.size() && isNameChar(s[i])) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

bool containsStandalone(const std::string& text, const std::string& number) {
  for (size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
    bool before = at > 0 && isNameChar(text[at - 1]);
    size_t end = at + number.size();
    bool after = end < text.size() && isNameChar(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

// The runs of letters, digits and "_" of a text, at least three long.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    if (i - start >= 3) out.push_back(text.substr(start, i - start));
    if (i == start) ++i;
  }
  return out;
}

void expectNoLiteral(const std::string& input, const std::string& output) {
  for (bool backslashEscapes : {true, false}) {
    Literals lits = findLiterals(input, backslashEscapes);
    for (const std::string& s : lits.strings) {
      EXPECT_EQ(output.find(s), std::string::npos) << "string " << s << " (escapes " << backslashEscapes << ")";
      // Nor any word of it that the statement does not also have outside
      // its literals: the other convention may cut a literal apart
      // ('O\'Brien' must not become ?Brien?).
      for (const std::string& w : words(s)) {
        if (!containsStandalone(lits.code, w)) {
          EXPECT_FALSE(containsStandalone(output, w)) << "word " << w << " of " << s << " (escapes " << backslashEscapes << ")";
        }
      }
    }
    for (const std::string& n : lits.numbers) EXPECT_FALSE(containsStandalone(output, n)) << "number " << n;
  }
}

TEST(Corpus, NoLiteralSurvives) {
  for (const CorpusEntry& e : corpus()) {
    SCOPED_TRACE(e.sql);
    ParseResult r = parseWithOptions(e.sql, e.options);
    expectNoLiteral(e.sql, r ? r->Anonymized : r.error().Partial);
  }
}

// Every literal form in every place a literal can stand, with every option
// set: the marker never leaves.
TEST(Corpus, NoLiteralSurvivesInAnyPlace) {
  const std::string marker = "s3cr3t";
  const std::vector<std::string> strings = {
      "'s3cr3t'", "'a s3cr3t'", "'O\\'s3cr3t'", "'a''s3cr3t'", "\"s3cr3t\"", "\"O\\\"s3cr3t\"",
      // A backslash as an ordinary character, then the literal.
      "'C:\\' AND z = 's3cr3t'", "'C:\\' AND z = s3cr3t",
  };
  // Unterminated forms, as in a statement cut short: the statement ends
  // right after the first place, which gets the form. Among them, a name
  // quote that never closes, then a literal.
  const std::vector<std::string> truncated = {"'s3cr3t", "'s3cr3t\\", "\"s3cr3t", "'a''s3cr3t",
                                              "`x AND z = 's3cr3t'", "[x AND z = 's3cr3t'"};
  // {} marks the literal. Places where a double-quoted text is a name come
  // last and get single-quoted forms only.
  const std::vector<std::string> places = {
      "SELECT a FROM t WHERE b = {}",
      "SELECT a FROM t WHERE b = {} AND c = {}",
      "SELECT a, {} AS x, b, c FROM t",
      "SELECT f({}, {}), g({}) FROM t",
      "SELECT a FROM t WHERE b IN ({}, {})",
      "SELECT a FROM t WHERE b IN {}",
      "SELECT a FROM t WHERE b LIKE {} ESCAPE {}",
      "SELECT a FROM t UNION SELECT {} FROM u WHERE c = {}",
      "SELECT a FROM t WHERE b = {} FOR UPDATE",
      "SELECT SUBSTRING(a FOR {}) FROM t",
      "UPDATE t SET a = {}, b = {}, c = {}, d = {} WHERE e = {}",
      "UPDATE t JOIN u ON u.x = {} SET a = 1",
      "UPDATE t JOIN u ON u.x = {} AND u.y = {} SET a = 1",
      "INSERT INTO t (a, b) VALUES ({}, {})",
      "INSERT INTO t SET a = {}, b = {}, c = {}, d = {}",
      "INSERT INTO t (a) SELECT {} FROM u",
      "DELETE FROM t WHERE a = {}",
      "SET NAMES {}",
      "SHOW {}",
      "CALL p({}, {})",
      "WITH x AS (SELECT {} AS a) SELECT a FROM x",
      "/* {} */ SELECT {}",
      "SELECT TRIM({} FROM {})",
      "INSERT INTO {} VALUES (1)",
  };
  const size_t firstNamePlace = places.size() - 2;
  std::vector<std::string> statements;
  for (size_t p = 0; p < places.size(); ++p) {
    for (const std::string& lit : strings) {
      if (p >= firstNamePlace && lit[0] == '"') continue;
      std::string sql = places[p];
      for (size_t at; (at = sql.find("{}")) != std::string::npos;) sql.replace(at, 2, lit);
      statements.push_back(sql);
    }
    for (const std::string& lit : truncated) {
      if (p >= firstNamePlace && lit[0] == '"') continue;
      statements.push_back(places[p].substr(0, places[p].find("{}")) + lit);
    }
  }
  for (const std::string& sql : statements) {
      for (unsigned opts = 0; opts < 8; ++opts) {
        Parser parser(sql);
        parser.StopOnTable = opts & 1;
        parser.AvoidSkips = opts & 2;
        parser.CollectColums = opts & 4;
        ParseResult r = parser.parse();
        const std::string& out = r ? r->Anonymized : r.error().Partial;
        EXPECT_EQ(out.find(marker), std::string::npos) << sql << " (options " << opts << ") gave " << out;
        if (r) {
          for (const std::string& t : r->Tables) EXPECT_EQ(t.find(marker), std::string::npos) << sql;
          for (const std::string& c : r->Columns) EXPECT_EQ(c.find(marker), std::string::npos) << sql;
        }
      }
  }
}

}  // namespace
}  // namespace gl::sql::test
