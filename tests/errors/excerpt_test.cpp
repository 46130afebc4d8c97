// The excerpt reader on small fixture files written by the test: the window,
// quote and heredoc rules, the comment replacements, and which files it
// opens at all.
#include "errors/excerpt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace gl::errors {
namespace {

class ExcerptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gl-excerpt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// "line 1\nline 2\n...line n\n"
std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST_F(ExcerptFiles, WindowAroundTheLine) {
  std::string ten = write("ten.php", numberedLines(10));
  std::string thirty = write("thirty.php", numberedLines(30));
  // The window starts before the first line: a leading line feed.
  EXPECT_EQ(getErrorTraceCode(ten, 3, 5), "\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8");
  // Lines 15 to 25, without one.
  std::string want;
  for (int i = 15; i <= 25; ++i) want += (i == 15 ? "" : "\n") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(getErrorTraceCode(thirty, 20, 5), want);
  // The window reaches past the end of the file.
  EXPECT_EQ(getErrorTraceCode(ten, 9, 5), "line 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  EXPECT_EQ(getErrorTraceCode(ten, 40, 5), "");
  EXPECT_EQ(getErrorTraceCode(ten, 0, 5), "");
  EXPECT_EQ(getErrorTraceCode("", 3, 5), "");
  // Carriage returns before line feeds go; a last line without line feed counts.
  std::string crlf = write("crlf.php", "a\r\nb\r\nc");
  EXPECT_EQ(getErrorTraceCode(crlf, 2, 1), "a\nb\nc");
  // Huge line numbers do not overflow the window.
  EXPECT_EQ(getErrorTraceCode(ten, INT64_MAX, 5), "");
  EXPECT_EQ(getErrorTraceCode(ten, INT64_MIN, 5), "");
  EXPECT_EQ(getErrorTraceCode(ten, 1, INT64_MAX), "\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
}

TEST_F(ExcerptFiles, LongLineEndsTheReading) {
  std::string path = write("long.php", "a\nb\n" + std::string(70000, 'x') + "\nc\n");
  EXPECT_EQ(getErrorTraceCode(path, 2, 5), "\na\nb");
}

TEST(ExcerptText, QuotesHeredocsAndComments) {
  struct Case {
    std::string source;
    int64_t line;
    std::string want;
  };
  const Case cases[] = {
      {"$x = 'some text';", 1, "\n$x = \"...\";"},
      {"$a = \"x\" . 'say \"hi\" twice';", 1, "\n$a = \"...\" . \"...\";"},
      // An unbalanced quote or a heredoc anywhere in the window: nothing.
      {"a\n$s = \"open\nb", 1, ""},
      {"a\n$s = 'it\\'s';\nb", 3, ""},
      {"$t = <<<EOT\nx\nEOT;", 3, ""},
      // Even counts, yet a string runs on: ' " ' holds a double quote.
      {"$a = ' \" '; $b = \"secret\nmore\";", 1, ""},
      // ... but not outside the window.
      {"$s = \"open\nx\ny\nz\nw\nv\nu\nok", 8, "y\nz\nw\nv\nu\nok"},
      {"foo(); // remove later", 1, "\nfoo(); // [...]"},
      {"$u = \"http://x\"; //", 1, "\n$u = \"...\"; //"},
      {"#[Attribute]\nclass A {}", 1, "\n#[Attribute]\nclass A {}"},
      {"# note to self\n$x = 1;", 1, "\n# [...]\n$x = 1;"},
      {"/* a */ b", 1, "\n/* [...] */ b"},
      {"/** doc\n * more\n */\nfunction f() {}", 1, "\n/** [...] */\nfunction f() {}"},
      // A block comment still open at the end of the window, or closed
      // before any opening in it.
      {"x();\n/* starts here\n and goes on", 1, "\nx();\n/* [...]"},
      {"  still inside */\ny();", 1, "[...] */\ny();"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(errorTraceCodeOfText(c.source, c.line, 5), c.want);
  }
}

TEST_F(ExcerptFiles, OnlyPhpSourcesAreOpened) {
  std::string src = write("a.php", "<?php\necho 1;\n");
  EXPECT_EQ(getErrorTraceCode(src, 2, 5), "\n<?php\necho 1;");
  EXPECT_EQ(getErrorTraceCode(write("b.PHTML", "x\n"), 1, 5), "\nx");
  EXPECT_EQ(getErrorTraceCode(write("c.inc", "x\n"), 1, 5), "\nx");
  EXPECT_EQ(getErrorTraceCode(write("d.module", "x\n"), 1, 5), "\nx");
  // Other names, relative names, links, directories and pipes: nothing.
  EXPECT_EQ(getErrorTraceCode(write("secret.key", "KEY\n"), 1, 5), "");
  EXPECT_EQ(getErrorTraceCode(write("shadow", "root:$6$x\n"), 1, 5), "");
  std::string link = dir_ + "/link.php";
  ASSERT_EQ(symlink((dir_ + "/secret.key").c_str(), link.c_str()), 0);
  EXPECT_EQ(getErrorTraceCode(link, 1, 5), "");
  std::string subdir = dir_ + "/dir.php";
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  EXPECT_EQ(getErrorTraceCode(subdir, 1, 5), "");
  std::string fifo = dir_ + "/pipe.php";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(getErrorTraceCode(fifo, 1, 5), "");  // returns at once: nobody writes
  EXPECT_EQ(getErrorTraceCode(dir_ + "/missing.php", 1, 5), "");
  EXPECT_FALSE(isExcerptSource("src/a.php"));
  EXPECT_FALSE(isExcerptSource(std::string("/a.php\0.key", 11)));
  EXPECT_FALSE(isExcerptSource("/var/www/a.php(12) : eval()'d code"));
  EXPECT_TRUE(isExcerptSource("/var/www/A.PHP"));
}

}  // namespace
}  // namespace gl::errors
