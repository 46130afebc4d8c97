// Scanner: token kinds and texts for every scanning rule, the UTF-8 and NUL
// handling of read/unread, and scanString on its own.
#include "sql/scanner.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace gl::sql {
namespace {

using Tokens = std::vector<std::pair<Token, std::string>>;

// Collects the kind and text of each token up to EOF_, which is left out of the result, so an
// input that ends at once gives an empty list. The scanner is local and dies on return, hence the
// copy of each text into a std::string.
Tokens scanAll(std::string_view text) {
  Scanner s(text);
  Tokens out;
  // The bound turns a scanner that stops advancing into a failed comparison instead of a test that
  // hangs.
  for (int guard = 0; guard < 10000; ++guard) {
    Scanned t = s.scan();
    if (t.Tok == Token::EOF_) break;
    out.emplace_back(t.Tok, std::string(t.lit()));
  }
  return out;
}

// One row of the table. The input is a std::string because some rows hold a NUL, at which a plain
// C string would be cut off; the name goes into the failure message.
struct ScanCase {
  const char* name;
  std::string input;
  Tokens tokens;
};

// U+FFFD in UTF-8. It takes three bytes, so one invalid input byte makes the token text two bytes
// longer than its source.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, Tokens) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(scanAll(c.input), c.tokens) << c.name;
}

using T = Token;
// Rows with a NUL pass the length explicitly, as in ("a\0b", 3), so that the bytes after the NUL
// really reach the scanner and are seen to be ignored. A hex escape takes in all hex digits that
// follow it, which is why "\xFF" and "abcdefghi" are two adjacent literals: written as one, the
// letters a to f would become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Scanner, ScanTable,
    ::testing::Values(
        ScanCase{"whitespace run", "a \t\r\n b", {{T::IDENT, "a"}, {T::WS, " \t\r\n "}, {T::IDENT, "b"}}},
        ScanCase{"numbers", "12 3.14 1.2.3", {{T::NUMBER, "12"}, {T::WS, " "}, {T::NUMBER, "3.14"}, {T::WS, " "}, {T::NUMBER, "1.2.3"}}},
        ScanCase{"number-like identifiers", "1e5 0x1F 12abc 1_000", {{T::IDENT, "1e5"}, {T::WS, " "}, {T::IDENT, "0x1F"}, {T::WS, " "}, {T::IDENT, "12abc"}, {T::WS, " "}, {T::IDENT, "1_000"}}},
        ScanCase{"backslash continues only an identifier", "1a\\2 12\\", {{T::IDENT, "1a\\2"}, {T::WS, " "}, {T::NUMBER, "12"}, {T::ILLEGAL, "\\"}}},
        ScanCase{"sign is separate", "-5", {{T::SUB, "-"}, {T::NUMBER, "5"}}},
        ScanCase{"line comment takes its line feed", "a--x y\nb", {{T::IDENT, "a"}, {T::ONELINECOMMENT, "--x y\n"}, {T::IDENT, "b"}}},
        ScanCase{"line comment to the end", "--x", {{T::ONELINECOMMENT, "--x"}}},
        ScanCase{"block comment", "a/* x */b", {{T::IDENT, "a"}, {T::MULTILINECOMMENT, "/* x */"}, {T::IDENT, "b"}}},
        ScanCase{"block comment needs its own star", "/*/ a", {{T::MULTILINECOMMENT, "/*/ a"}}},
        ScanCase{"empty block comment", "/**/1", {{T::MULTILINECOMMENT, "/**/"}, {T::NUMBER, "1"}}},
        ScanCase{"division", "a/b", {{T::IDENT, "a"}, {T::DIV, "/"}, {T::IDENT, "b"}}},
        ScanCase{"single characters", "(),*?", {{T::OPEN_PARENTHESIS, "("}, {T::CLOSE_PARENTHESIS, ")"}, {T::COMMA, ","}, {T::ASTERISK, "*"}, {T::PLACEHOLDER_POS, "?"}}},
        ScanCase{"illegal characters", "+=<_#;.", {{T::ILLEGAL, "+"}, {T::ILLEGAL, "="}, {T::ILLEGAL, "<"}, {T::ILLEGAL, "_"}, {T::ILLEGAL, "#"}, {T::ILLEGAL, ";"}, {T::ILLEGAL, "."}}},
        ScanCase{"strings of both quotes", "'a' \"b\"", {{T::STRING, "'a'"}, {T::WS, " "}, {T::STRING, "\"b\""}}},
        ScanCase{"a doubled quote makes two strings", "'a''b'", {{T::STRING, "'a'"}, {T::STRING, "'b'"}}},
        ScanCase{"the other quote does not close", "'a\"b'", {{T::STRING, "'a\"b'"}}},
        // A backslash before a quote: one convention escapes the quote, the
        // other ends the string there. The token runs until both agree that
        // the text is outside a string, or to the end.
        ScanCase{"escaped quote: the readings never agree again", "'it\\'s' x", {{T::ILLEGAL, "'it\\'s' x'"}}},
        ScanCase{"backslash as a plain character: the readings never agree again", "'C:\\' AND s = 'abc' AND t = 1",
                 {{T::ILLEGAL, "'C:\\' AND s = 'abc' AND t = 1'"}}},
        ScanCase{"the readings agree again", "'a\\' x \\' y' z", {{T::STRING, "'a\\' x \\' y'"}, {T::WS, " "}, {T::IDENT, "z"}}},
        ScanCase{"escaped backslash before the closing quote", "'a\\\\' b", {{T::STRING, "'a\\\\'"}, {T::WS, " "}, {T::IDENT, "b"}}},
        ScanCase{"backslash before another character", "'a\\nb' c", {{T::STRING, "'a\\nb'"}, {T::WS, " "}, {T::IDENT, "c"}}},
        ScanCase{"unterminated string gets its quote", "'abc", {{T::ILLEGAL, "'abc'"}}},
        ScanCase{"unterminated double-quoted string", "\"ab", {{T::ILLEGAL, "\"ab\""}}},
        ScanCase{"string ending in a backslash", "'ab\\", {{T::ILLEGAL, "'ab\\'"}}},
        ScanCase{"keyword tokens in any case", "sElEcT From", {{T::SELECT, "sElEcT"}, {T::WS, " "}, {T::FROM, "From"}}},
        ScanCase{"dotted name", "db.t.col_1", {{T::IDENT, "db.t.col_1"}}},
        ScanCase{"brackets dropped", "[dbo].[users].id", {{T::IDENT, "dbo.users.id"}}},
        ScanCase{"backticks dropped", "`db`.`t`", {{T::IDENT, "db.t"}}},
        ScanCase{"keyword keeps its quotes", "`select` [Order]", {{T::IDENT, "`select`"}, {T::WS, " "}, {T::IDENT, "[Order]"}}},
        ScanCase{"special character keeps the quotes", "[my col]", {{T::IDENT, "[my col]"}}},
        ScanCase{"special stays for later parts", "[x].[b c].[y]", {{T::IDENT, "x.[b c].[y]"}}},
        ScanCase{"doubled backtick", "`we``ird`.`x`", {{T::IDENT, "`we``ird`.`x`"}}},
        // An unclosed name quote stands alone; the text after it is scanned
        // again, so its literals are found.
        ScanCase{"unclosed bracket", "[abc 'x'", {{T::ILLEGAL, "["}, {T::IDENT, "abc"}, {T::WS, " "}, {T::STRING, "'x'"}}},
        ScanCase{"unclosed backtick after a name", "t.`a 1", {{T::IDENT, "t."}, {T::ILLEGAL, "`"}, {T::IDENT, "a"}, {T::WS, " "}, {T::NUMBER, "1"}}},
        ScanCase{"unclosed quote after dropped quotes", "[tbl].`b", {{T::IDENT, "tbl."}, {T::ILLEGAL, "`"}, {T::IDENT, "b"}}},
        ScanCase{"empty brackets", "[]", {{T::ILLEGAL, ""}}},
        ScanCase{"dropped quotes can form a keyword", "be[gin]", {{T::BEGIN, "begin"}}},
        ScanCase{"star ends a name", "t.*", {{T::IDENT, "t."}, {T::ASTERISK, "*"}}},
        ScanCase{"non-ASCII letter is illegal", "caf\xC3\xA9", {{T::IDENT, "caf"}, {T::ILLEGAL, "\xC3\xA9"}}},
        ScanCase{"invalid byte reads as U+FFFD", "a\xFF", {{T::IDENT, "a"}, {T::ILLEGAL, std::string(kFFFD)}}},
        ScanCase{"each byte of a broken sequence", "\xE2\x82", {{T::ILLEGAL, std::string(kFFFD)}, {T::ILLEGAL, std::string(kFFFD)}}},
        ScanCase{"invalid byte inside a string", "'\xC0'", {{T::STRING, "'" + std::string(kFFFD) + "'"}}},
        ScanCase{"invalid byte inside quotes", "[a\xFF]", {{T::IDENT, "[a" + std::string(kFFFD) + "]"}}},
        ScanCase{"NUL ends the input", std::string("a\0b", 3), {{T::IDENT, "a"}}},
        ScanCase{"NUL ends a string", std::string("'ab\0cd'", 7), {{T::ILLEGAL, "'ab'"}}},
        ScanCase{"invalid byte after a long ASCII run", "abcdefghij\xFF", {{T::IDENT, "abcdefghij"}, {T::ILLEGAL, std::string(kFFFD)}}},
        ScanCase{"invalid byte in the second half of sixteen", "abcdefghijkl\xFFmnopqrst",
                 {{T::IDENT, "abcdefghijkl"}, {T::ILLEGAL, std::string(kFFFD)}, {T::IDENT, "mnopqrst"}}},
        ScanCase{"NUL after a long ASCII run", std::string("abcdefghijk\0\xFF", 13), {{T::IDENT, "abcdefghijk"}}},
        ScanCase{"invalid byte before a NUL", std::string("\xFF" "abcdefghi\0x", 12),
                 {{T::ILLEGAL, std::string(kFFFD)}, {T::IDENT, "abcdefghi"}}}));

// The order of the rows is part of the test: select must be 17 and each following word one more,
// up to connect with 35. A new keyword placed in the middle of the enumeration shifts all later
// numbers and fails here.
TEST(Scanner, KeywordTokens) {
  const std::pair<const char*, Token> words[] = {
      {"select", T::SELECT}, {"from", T::FROM},   {"update", T::UPDATE},   {"delete", T::DELETE},
      {"insert", T::INSERT}, {"replace", T::REPLACE}, {"into", T::INTO},   {"set", T::SET},
      {"as", T::AS},         {"values", T::VALUES}, {"begin", T::BEGIN},   {"rollback", T::ROLLBACK},
      {"commit", T::COMMIT}, {"in", T::IN},       {"union", T::UNION},     {"join", T::JOIN},
      {"where", T::WHERE},   {"for", T::FOR},     {"connect", T::CONNECT},
  };
  // Listed in the order of their numbers, which error texts print.
  int number = 17;
  for (auto [word, tok] : words) {
    EXPECT_EQ(scanAll(word), (Tokens{{tok, word}})) << word;
    // The counter advances whether or not the comparison holds, so one misnumbered token does not
    // make the rows after it fail too.
    EXPECT_EQ(static_cast<int>(tok), number++) << word;
  }
  // A keyword has to be the whole word: one more letter and the text is an ordinary identifier.
  EXPECT_EQ(scanAll("selects"), (Tokens{{T::IDENT, "selects"}}));
}

TEST(Scanner, ReadAndUnread) {
  // Five bytes: two for the accented letter, then x, the NUL and y. The y is there to show that
  // nothing behind the NUL is read.
  Scanner s(std::string_view("\xC3\xA9x\0y", 5));
  EXPECT_EQ(s.read(), U'\u00E9');
  // Must step back over both bytes of the character. Going back one byte would stop at the
  // continuation byte 0xA9, and the next read would give U+FFFD.
  s.unread();
  EXPECT_EQ(s.read(), U'\u00E9');
  EXPECT_EQ(s.read(), U'x');
  EXPECT_EQ(s.read(), Scanner::kEof);  // the NUL
  s.unread();                         // nothing to push back at the end
  EXPECT_EQ(s.read(), Scanner::kEof);
  // scan works from the same position as read, so it too finds the end.
  EXPECT_EQ(s.scan().Tok, T::EOF_);

  // An invalid byte is delivered as a normal character, U+FFFD, and is distinct from the end,
  // which comes with the following read.
  Scanner bad("\xFF");
  EXPECT_EQ(bad.read(), U'\uFFFD');
  EXPECT_EQ(bad.read(), Scanner::kEof);
}

// scanString starts on the opening quote and reads it itself, so the quote is part of Text.
TEST(Scanner, scanString) {
  Scanner ok("'a\\\\b' rest");
  StringScan r = scanString(ok);
  EXPECT_EQ(r.Text, "'a\\\\b'");
  EXPECT_TRUE(r.ErrorText.empty());
  // The scanner is left right behind the closing quote, so the next token is the space before
  // rest.
  EXPECT_EQ(ok.scan().Tok, T::WS);

  // If the backslash escapes, the string closes after b; if it is a plain character, it closes
  // right after the backslash and the last quote opens a second string. Behind that last quote one
  // reading is outside and the other inside, so the text runs to the end.
  Scanner ambiguous("'a\\'b' rest");
  r = scanString(ambiguous);
  EXPECT_EQ(r.Text, "'a\\'b' rest");
  EXPECT_EQ(r.ErrorText, "bad string");

  Scanner open("\"abc");
  r = scanString(open);
  // Text is what was read, without an added quote. The closing quote seen on the ILLEGAL tokens in
  // the table is added by scan, not by scanString.
  EXPECT_EQ(r.Text, "\"abc");
  EXPECT_EQ(r.ErrorText, "bad string");
}

// The expected text contains U+FFFD, which does not occur in the input, so it cannot be a view of
// the caller's bytes. Whatever storage holds the repaired text has to stay valid when the scanner
// is moved before its first token.
TEST(Scanner, TokenTextSurvivesMoveOfRepairedScanner) {
  Scanner s("[a\xFF].b c");
  Scanner moved = std::move(s);
  Scanned t = moved.scan();
  EXPECT_EQ(t.Tok, T::IDENT);
  // The invalid byte counts as a special character, so the brackets stay, as they do for [my col].
  EXPECT_EQ(t.lit(), "[a" + std::string(kFFFD) + "].b");
}

}  // namespace
}  // namespace gl::sql
