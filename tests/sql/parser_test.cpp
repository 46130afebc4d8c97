// Parser: the documented edge cases (kind, text, tables, columns), the
// failures with their error and partial text, the places where literals are
// kept out of the result, and extractKeywords.
#include "sql/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gl::sql {
namespace {

enum Opt : unsigned { kNone = 0, kStop = 1, kAvoid = 2, kCollect = 4 };

ParseResult parse(std::string_view sql, unsigned opts = kNone) {
  Parser p(sql);
  p.StopOnTable = opts & kStop;
  p.AvoidSkips = opts & kAvoid;
  p.CollectColums = opts & kCollect;
  return p.parse();
}

using Names = std::vector<std::string>;

struct Case {
  std::string sql;
  unsigned opts;
  std::string type;
  std::string anonymized;
  Names tables;
  Names columns;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.sql; }

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, Statement) {
  const Case& c = GetParam();
  ParseResult r = parse(c.sql, c.opts);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Type, c.type);
  EXPECT_EQ(r->Anonymized, c.anonymized);
  EXPECT_EQ(r->Tables, c.tables);
  EXPECT_EQ(r->Columns, c.columns);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ParseTable,
    ::testing::Values(
        Case{"SELECT a, b, c, d FROM users WHERE id = 5 AND name = 'x'", kNone, "SELECT",
             "SELECT a, b, [..] FROM users WHERE id = ? AND name = ?", {"users"}, {}},
        Case{"SELECT a, b, c, d FROM users WHERE id = 5 AND name = 'x'", kAvoid | kCollect, "SELECT",
             "SELECT a, b, c, d FROM users WHERE id = ? AND name = ?", {"users"}, {"a", "b", "c", "d"}},
        Case{"SELECT COUNT(*), b, c FROM t", kNone, "SELECT", "SELECT COUNT(*), b, [..] FROM t", {"t"}, {}},
        Case{"SELECT IF(a, b, c), d, e, f FROM t", kNone, "SELECT", "SELECT IF(a, b, c), d, [..] FROM t", {"t"}, {}},
        Case{"INSERT INTO t (a, b, c, d, e) VALUES (1,2,3,4,5),(6,7,8,9,10)", kNone, "INSERT",
             "INSERT INTO t (a, b, c, [..] VALUES [..]", {"t"}, {}},
        Case{"INSERT IGNORE INTO t SET a = 1", kNone, "INSERT", "INSERT INTO t SET a = ?", {"t"}, {}},
        Case{"REPLACE INTO t VALUES (1)", kNone, "REPLACE", "REPLACE INTO t VALUES [..]", {"t"}, {}},
        Case{"UPDATE db.users u SET a = 1, b = 2, c = 3, d = 4 WHERE id = 7", kNone, "UPDATE",
             "UPDATE u SET a = ?, b = ?, c = ?, [..] WHERE id = ?", {"u"}, {}},
        Case{"DELETE FROM t WHERE id IN (1, 2, 3)", kNone, "DELETE", "DELETE FROM t WHERE id IN ([..])", {"t"}, {}},
        Case{"SELECT * FROM (SELECT a FROM b) AS x", kNone, "SELECT", "SELECT * FROM (..) AS x", {}, {}},
        Case{"SELECT * FROM (SELECT a FROM b) AS x", kAvoid, "SELECT", "SELECT * FROM (SELECT a FROM b) AS x", {"b"}, {}},
        Case{"SELECT a FROM t UNION SELECT b FROM u", kNone, "SELECT", "SELECT a FROM t UNION [..]", {"t"}, {}},
        Case{"SELECT a FROM t union SELECT b FROM u", kAvoid, "SELECT", "SELECT a FROM t UNION SELECT b FROM u", {"t", "u"}, {}},
        Case{"UNION SELECT 1", kNone, "OTHER", "Other", {}, {}},
        Case{"SET NAMES 'utf8'", kNone, "OTHER", "SET NAMES ?", {}, {}},
        Case{"SHOW TABLES", kNone, "OTHER", "SHOW TABLES ", {}, {}},
        Case{"show tables", kNone, "OTHER", "show", {}, {}},
        Case{"CREATE TABLE foo (a INT)", kNone, "OTHER", "CREATE TABLE foo", {}, {}},
        Case{"rollback", kNone, "ROLLBACK", "rollback", {}, {}},
        Case{"Begin; SELECT 1", kNone, "BEGIN", "Begin", {}, {}},
        Case{"SELECT [dbo].[users].id FROM [dbo].[users]", kNone, "SELECT", "SELECT dbo.users.id FROM dbo.users", {"dbo.users"}, {}},
        Case{"SELECT [select] FROM t", kNone, "SELECT", "SELECT [select] FROM t", {"t"}, {}},
        Case{"SELECT [my col] FROM t", kNone, "SELECT", "SELECT [my col] FROM t", {"t"}, {}},
        Case{"SELECT [x].[b c].[y] FROM t", kNone, "SELECT", "SELECT x.[b c].[y] FROM t", {"t"}, {}},
        Case{"SELECT `x`.`b c`.`y` FROM `t`", kNone, "SELECT", "SELECT x.`b c`.`y` FROM t", {"t"}, {}},
        Case{"SELECT a FROM t -- c\nWHERE x = 0x1F AND y = -5.5", kNone, "SELECT",
             "SELECT a FROM t WHERE x = 0x1F AND y = -?", {"t"}, {}},
        Case{"SELECT a /* hint */ FROM t", kNone, "SELECT", "SELECT a  FROM t", {"t"}, {}},
        Case{"select 1e5, 1.2.3, 12abc", kNone, "SELECT", "select 1e5, ?, [..] ", {}, {}},
        Case{"SELECT a FROM t FOR UPDATE", kNone, "SELECT", "SELECT a FROM t FOR UPDATE", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = 1)", kNone, "SELECT",
             "SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = ?)", {"t", "u"}, {}},
        Case{"SELECT a FROM \"public\".\"t\"", kNone, "SELECT", "SELECT a FROM public.?", {"public"}, {}},
        Case{"SELECT t.*, u.id FROM t JOIN u", kCollect, "SELECT", "SELECT t.*, u.id FROM t JOIN u", {"t", "u"}, {"t.*", "u.id"}},
        Case{"INSERT INTO t (a, `key`) VALUES (1, 2)", kCollect, "INSERT", "INSERT INTO t (a, `key`) VALUES [..]", {"t"}, {"a", "`key`"}},
        Case{"SELECT a, b FROM t JOIN u", kStop, "SELECT", "SELECT a, b FROM t", {"t"}, {}},
        Case{"UPDATE t SET a = 1", kStop, "UPDATE", "UPDATE t ", {"t"}, {}},
        Case{"INSERT INTO t VALUES (1)", kStop, "INSERT", "INSERT INTO t", {"t"}, {}},
        Case{"  \n", kNone, "OTHER", "", {}, {}},
        Case{"", kNone, "OTHER", "", {}, {}},
        // Invalid UTF-8 leaves as U+FFFD; a NUL ends the statement.
        Case{"SELECT caf\xE9 FROM t", kNone, "SELECT", "SELECT caf\xEF\xBF\xBD FROM t", {"t"}, {}},
        Case{std::string("SELECT a FROM t\0 WHERE b = 1", 28), kNone, "SELECT", "SELECT a FROM t", {"t"}, {}}));

// What follows a name: a keyword before "(" (across whitespace, not across
// a comment) opens a function call whose commas do not count; a "*" right
// after a collected name becomes part of it, also after a quoted name.
INSTANTIATE_TEST_SUITE_P(
    AfterAName, ParseTable,
    ::testing::Values(
        Case{"SELECT COUNT (a, b), c, d, e FROM t", kNone, "SELECT", "SELECT COUNT (a, b), c, [..] FROM t", {"t"}, {}},
        Case{"SELECT COUNT\t\n (a, b), c, d, e FROM t", kNone, "SELECT", "SELECT COUNT\t\n (a, b), c, [..] FROM t", {"t"}, {}},
        Case{"SELECT COUNT/* c */(a, b), c, d FROM t", kNone, "SELECT", "SELECT COUNT(a, b), [..] FROM t", {"t"}, {}},
        Case{"SELECT `t`.*, `key`.*, [u] .* FROM t", kCollect, "SELECT", "SELECT t.*, `key`.*, [..] FROM t", {"t"},
             {"t.*", "`key`.*"}}));

// Where a literal would otherwise be copied through unchanged, it becomes
// "?" as everywhere else.
INSTANTIATE_TEST_SUITE_P(
    LiteralsNeverPass, ParseTable,
    ::testing::Values(
        Case{"SELECT a FROM t WHERE b = 'unterminated", kNone, "SELECT", "SELECT a FROM t WHERE b = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = \"unterminated", kNone, "SELECT", "SELECT a FROM t WHERE b = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = 'it''s'", kNone, "SELECT", "SELECT a FROM t WHERE b = ??", {"t"}, {}},
        Case{"UPDATE t JOIN u ON u.id = t.uid AND u.mail = 'a@b.c' SET x = 1", kNone, "UPDATE", "UPDATE ? SET x = ?", {}, {}},
        Case{"UPDATE t JOIN u ON u.id = 42 SET x = 1", kNone, "UPDATE", "UPDATE ? SET x = ?", {}, {}},
        Case{"UPDATE /* hint */ t /* x */ SET a = 1", kNone, "UPDATE", "UPDATE t SET a = ?", {"t"}, {}},
        Case{"SELECT TRIM(LEADING 'x' FROM 'xxsecret')", kNone, "SELECT", "SELECT TRIM(LEADING ? FROM ?)", {}, {}},
        Case{"SELECT SUBSTRING(a FOR 4) FROM t", kNone, "SELECT", "SELECT SUBSTRING(a FOR ?) FROM t", {"t"}, {}},
        Case{"SELECT a FROM t FOR /* c */ UPDATE", kNone, "SELECT", "SELECT a FROM t FOR UPDATE", {"t"}, {}},
        Case{"INSERT INTO 'secret' VALUES (1)", kNone, "INSERT", "INSERT INTO ? VALUES [..]", {}, {}},
        Case{"SHOW 'secret", kNone, "OTHER", "SHOW ?", {}, {}},
        // A statement that ends early without a known kind is OTHER.
        Case{"/* c */ INSERT INTO t VALUES (1)", kNone, "OTHER", " INSERT INTO t VALUES [..]", {}, {}},
        Case{"SHOW COLUMNS FROM t", kStop, "OTHER", "SHOW COLUMNS FROM t", {"t"}, {}}));

// A backslash in a string is an escape to MySQL and an ordinary character
// to standard SQL; no literal may pass under either reading. Where the two
// disagree about where a string ends, the string runs on until they agree
// again, or to the end. An unclosed name quote hides nothing behind it.
INSTANTIATE_TEST_SUITE_P(
    BothQuotingConventions, ParseTable,
    ::testing::Values(
        Case{"SELECT a FROM t WHERE p = 'C:\\' AND secret = 'abc'", kNone, "SELECT", "SELECT a FROM t WHERE p = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = 'O\\'Brien' AND c = 'x'", kNone, "SELECT", "SELECT a FROM t WHERE b = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = \"O\\\"Brien\" AND c = 'x'", kNone, "SELECT", "SELECT a FROM t WHERE b = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE p = 'C:\\\\' AND s = 'abc'", kNone, "SELECT", "SELECT a FROM t WHERE p = ? AND s = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = 'a\\' x \\' y' AND c = 1", kNone, "SELECT", "SELECT a FROM t WHERE b = ? AND c = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = `x AND c = 'secret' AND d = 42", kNone, "SELECT",
             "SELECT a FROM t WHERE b = `x AND c = ? AND d = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = [x AND c = 'secret' AND d = 42", kNone, "SELECT",
             "SELECT a FROM t WHERE b = [x AND c = ? AND d = ?", {"t"}, {}},
        Case{"SELECT a FROM t WHERE b = `x AND c = 'C:\\' AND d = 'secret'", kNone, "SELECT",
             "SELECT a FROM t WHERE b = `x AND c = ?", {"t"}, {}},
        // A double-quoted text with a backslash is no table name.
        Case{"SELECT a FROM \"t\\\" x \\\" y\" WHERE c = 1", kNone, "SELECT", "SELECT a FROM ? WHERE c = ?", {}, {}},
        Case{"INSERT INTO \"t\\\" VALUES ('secret')", kNone, "INSERT", "INSERT INTO ?", {}, {}}));

TEST(Parser, Failures) {
  struct Fail {
    std::string sql;
    std::string error;
    std::string partial;
  };
  const Fail cases[] = {
      {"SELECT a FROM 5", "Expected IDENT, found \"5\" (3)", "SELECT a FROM "},
      {"SELECT a FROM", "Expected IDENT, found \"\" (1)", "SELECT a FROM "},
      {"SELECT a FROM t JOIN ,", "Expected IDENT, found \",\" (7)", "SELECT a FROM t JOIN "},
      {"SELECT a FROM 'x", "Expected IDENT, found \"'x'\" (0)", "SELECT a FROM "},
      {"UPDATE t", "Expected IDENT, found EOT", "UPDATE "},
      {"UPDATE t u", "Expected IDENT, found EOT", "UPDATE "},
      {"UPDATE 'x' SET a=1", "Expected IDENT, found \"'x'\"", "UPDATE "},
      {"UPDATE \"t\\\" SET a=1", "Expected IDENT, found \"\\\"t\\\\\\\" SET a=1\\\"\"", "UPDATE "},
      {"SELECT a FROM t WHERE b = (SELECT c FROM @x", "Expected IDENT, found \"@\" (0)",
       "SELECT a FROM t WHERE b = (SELECT c FROM "},
  };
  for (const Fail& c : cases) {
    ParseResult r = parse(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().Message, c.error) << c.sql;
    EXPECT_EQ(r.error().Partial, c.partial) << c.sql;
  }
}

TEST(Parser, extractKeywords) {
  struct KW {
    const char* text;
    const char* keywords;
  };
  const KW cases[] = {
      {"SET NAMES ?", "SET NAMES ?"},
      {"SHOW TABLES", "SHOW TABLES "},
      {"CREATE TABLE foo (a INT)", "CREATE TABLE foo"},
      {"  DROP   TABLE\n x", "DROP TABLE x"},
      {"SHOW 'x'", "SHOW "},
      {"SHOW 12", "SHOW "},
      {"show tables", "show"},
      {"", ""},
  };
  for (const KW& c : cases) {
    Parser p("");
    EXPECT_EQ(p.extractKeywords(c.text), c.keywords) << c.text;
  }
}

// The parser loops, never recurses: deep nesting and long runs cost time
// proportional to their length, never stack.
TEST(Parser, DeepNestingAndLongRuns) {
  std::string nested = "SELECT a FROM t WHERE b IN " + std::string(200000, '(') + "1";
  ParseResult r = parse(nested);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Anonymized, "SELECT a FROM t WHERE b IN ([..]");

  std::string subqueries = "SELECT a FROM " + std::string(200000, '(');
  r = parse(subqueries, kAvoid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Anonymized.size(), subqueries.size());

  std::string commas = "SELECT " + std::string(200000, ',');
  r = parse(commas);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Anonymized, "SELECT ,, [..] ");
}

}  // namespace
}  // namespace gl::sql
