// sanitize, parseTrace and process: the message rules (with the wider forms
// that keep personal data out), the text trace, the source location and
// the trace's first line, and recording into an aggregate.
#include "errors/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "errors/aggregated_error.h"
#include "errors/fingerprint.h"

namespace gl::errors {
namespace {

std::string sanitized(std::optional<std::string> type, std::string message) {
  Error e;
  e.Error.Type = std::move(type);
  e.Error.Message = std::move(message);
  sanitize(e);
  return e.Error.Message;
}

constexpr const char* kDbal = "Doctrine\\DBAL\\Exception\\TableNotFoundException";
constexpr const char* kRoute = "Symfony\\Component\\Routing\\Exception\\ResourceNotFoundException";
constexpr const char* kProcess = "Symfony\\Component\\Process\\Exception\\ProcessFailedException";
constexpr const char* kSolr = "Solarium\\Exception\\HttpException";
const std::string kSqlNotice = "[Gloamery daemon stripped Error Message due to potential SQL Query parameters included]";

TEST(Sanitize, MessageRules) {
  struct Case {
    std::optional<std::string> type;
    std::string message, want;
  };
  const Case cases[] = {
      {std::nullopt, "secret", ""},
      {"PDOException", "SQLSTATE[HY000] [1045] Access denied for user 'app'", "Access denied for user"},
      {"RuntimeException", "Access denied for user 'app'", "Access denied for user 'app'"},
      {kRoute, "No route found for \"GET /x\" (Cookie: sid=abc)",
       "[Gloamery daemon stripped Error Message due to potential Cookie headers included]"},
      {kRoute, "No route ... authorization: Bearer abc",
       "[Gloamery daemon stripped Error Message due to potential Authorization headers included]"},
      {kRoute, "no route ... cookie: sid=abc",
       "[Gloamery daemon stripped Error Message due to potential Cookie headers included]"},
      {kRoute, "No route found for \"GET /x\"", "No route found for \"GET /x\""},
      {"Shopware\\Core\\Checkout\\Customer\\Exception\\CustomerNotFoundException",
       "No matching customer for the email \"jane@example.com\" was found.",
       "No matching customer for the email \"{{ email }}\" was found."},
      // The command line keeps its program; the output goes.
      {kProcess,
       "The command \"'/usr/bin/mysqldump' '--password=s3cret' 'shop'\" failed.\n\nExit Code: 2(Misuse)\n\nOutput:\n=====\nrows",
       "The command \"mysqldump [...]\" failed.\n\n"},
      {kProcess, "The command \"exec 'php' bin/console --token=abc\" failed. Exit code: 1",
       "The command \"php [...]\" failed. "},
      {kProcess, "The process failed. Exit code: 1 output", "The process failed. "},
      // Doctrine: the driver's message after the parameter list, its quoted
      // values masked.
      {kDbal, "An exception occurred while executing 'SELECT 1' with params [5]: SQLSTATE[42S02]: Base table not found",
       "SQLSTATE[42S02]: Base table not found"},
      {kDbal, "An exception occurred while executing 'SELECT 1' with params", kSqlNotice},
      {kDbal, "An exception occurred while executing 'SELECT 1' with params [\"a\", 5", kSqlNotice},
      {"Doctrine\\DBAL\\Exception",
       "An exception occurred while executing 'INSERT INTO users (email) VALUES (?)' with params [\"a@b.c\"]:\n\n"
       "SQLSTATE[23000]: Integrity constraint violation: 1062 Duplicate entry 'a@b.c' for key 'users.email'",
       "\nSQLSTATE[23000]: Integrity constraint violation: 1062 Duplicate entry '?'"},
      {kDbal, "executing 'SELECT a[1]: x' with params [\"p]: secret\", [1, \"q\\\"]: r\"]]: Table 't' not found",
       "Table '?' not found"},
      {kDbal, "near 'a = 'x'' with params []: You have an error near 'WHERE a = 'secret'' at line 1",
       "You have an error near '?' at line 1"},
      {"Doctrine\\DBALException", "with params [1]: x", "with params [1]: x"},
      {kSolr, "Solr HTTP error: {\"response\":{\"docs\":[{\"email\":\"a@b.c\"}]}}",
       "[Gloamery daemon stripped Error Message due to potential Solr response data included]"},
      {kSolr, "{\"response\":{\"docs\" :[]}}",
       "[Gloamery daemon stripped Error Message due to potential Solr response data included]"},
      {kSolr, "Solr HTTP error: OK (404)", "Solr HTTP error: OK (404)"},
      // Credentials in URLs, of any scheme and case, up to the last "@".
      {"E", "cannot reach http://user:pass@api.example.com/x", "cannot reach http://[redacted]@api.example.com/x"},
      {"E", "HTTPS://u:p@host and Https://a:b@c", "HTTPS://[redacted]@host and Https://[redacted]@c"},
      {"E", "mysql://root:pw@db:3306/shop failed", "mysql://[redacted]@db:3306/shop failed"},
      {"E", "redis://:pw@cache", "redis://[redacted]@cache"},
      {"E", "amqp://guest:guest@rabbit:5672/", "amqp://[redacted]@rabbit:5672/"},
      {"E", "http://user:p@ss@host/", "http://[redacted]@host/"},
      {"E", "mysql://root:pa/ss@db", "mysql://[redacted]@db"},
      {"E", "see http://example.com/a and mail x@y.z", "see http://example.com/a and mail x@y.z"},
      {"E", "http://@host", "http://@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitized(c.type, c.message), c.want) << c.message;
}

TEST(Sanitize, TraceIsLimited) {
  Error e;
  e.Error.Type = "E";
  e.Error.Trace.resize(150);
  e.Error.Trace[99].Function = "last kept";
  sanitize(e);
  ASSERT_EQ(e.Error.Trace.size(), 100u);
  EXPECT_EQ(e.Error.Trace.back().Function, "last kept");
}

TEST(ParseTrace, UsedAndSkippedLines) {
  Error e;
  e.Error.StringTrace =
      "#0 /srv/app/src/Repo.php(42): App\\Repo->find(Object(Query), 7)\n"
      "  #1 [internal function]: array_map(Object(Closure), Array)  \n"
      "\n"
      "#2 {main}\n"
      "not a frame\n"
      "#3\n"
      "#4 /a.php(1): f(): g(): h()\n"
      "#5 /b.php(x): f()\n"
      "#6 /c.php(7): {closure}(): x\n"
      "#7 /d (e).php(8): f()\n";
  parseTrace(e, false, true);
  EXPECT_TRUE(e.Error.StringTrace.empty());
  const auto& t = e.Error.Trace;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].Function, "App\\Repo->find");
  EXPECT_EQ(t[0].File, "/srv/app/src/Repo.php");
  EXPECT_EQ(t[0].Line, 42);
  EXPECT_EQ(t[1].Function, "array_map");
  EXPECT_EQ(t[1].File, "");
  EXPECT_EQ(t[1].Line, 0);
  EXPECT_EQ(t[2].Function, "f");  // /b.php(x): no line number
  EXPECT_EQ(t[2].File, "");
  EXPECT_EQ(t[3].Function, "x");  // three pieces: the third
  EXPECT_EQ(t[3].File, "/c.php");
  EXPECT_EQ(t[3].Line, 7);
  EXPECT_EQ(t[4].Function, "f");  // "(" in the file name: no file
  EXPECT_EQ(t[4].File, "");

  Error whole;
  whole.Error.StringTrace = "#0 /srv/app/src/Repo.php(42): App\\Repo->find(Object(Query), 7)";
  parseTrace(whole, false, false);
  ASSERT_EQ(whole.Error.Trace.size(), 1u);
  EXPECT_EQ(whole.Error.Trace[0].Function, "App\\Repo->find(Object(Query), 7)");

  Error many;
  for (int i = 0; i < 300; ++i) many.Error.StringTrace += "#" + std::to_string(i) + " /a.php(1): f()\n";
  parseTrace(many, false, true);
  EXPECT_EQ(many.Error.Trace.size(), kMaxTraceLines);
}

Error processed(Error e, bool errorsCodeEnabled = false) {
  process(e, errorsCodeEnabled);
  return e;
}

TEST(Process, SourceAndMessageTrace) {
  Error located;
  located.Error.File = "/a.php";
  located.Error.Line = 3;
  EXPECT_EQ(processed(located).Error.Source, "/a.php:3");
  EXPECT_EQ(processed(Error{}).Error.Source, "Unknown");

  Error eval;
  eval.Error.Source = "/var/www/x.php(12) : eval()'d code(5) : eval()'d code:1";
  EXPECT_EQ(processed(eval).Error.Source, "/var/www/x.php(12) : eval()'d code:5");
  Error notEval;
  notEval.Error.Source = "/var/www/x.php(12)";
  EXPECT_EQ(processed(notEval).Error.Source, "/var/www/x.php(12)");

  Error boom;
  boom.Error.Type = "RuntimeException";
  boom.Error.Level = "error";
  boom.Error.Message = "Boom\nStack trace:\n#0 /a.php(3): f()\n#1 {main}";
  Error out = processed(boom);
  EXPECT_EQ(out.Error.Message, "Boom");
  ASSERT_EQ(out.Error.Trace.size(), 1u);
  EXPECT_EQ(out.Error.Trace[0].Function, "f");
  EXPECT_EQ(out.Error.Trace[0].File, "/a.php");
  EXPECT_EQ(out.Error.Trace[0].Line, 3);
  EXPECT_EQ(out.Error.Fingerprint, fingerprintOf("RuntimeExceptionf"));

  Error atStart;
  atStart.Error.Type = "E";
  atStart.Error.Message = "Stack trace: nothing";
  EXPECT_EQ(processed(atStart).Error.Message, "");
  EXPECT_TRUE(processed(atStart).Error.Trace.empty());
}

TEST(Process, OwnLocationBecomesTheFirstTraceLine) {
  Error e;
  e.Error.Type = "E";
  e.Error.File = "/srv/a.php";
  e.Error.Line = 9;
  e.Error.StringTrace = "#0 /srv/b.php(4): g()";
  Error out = processed(e);
  ASSERT_EQ(out.Error.Trace.size(), 2u);
  EXPECT_EQ(out.Error.Trace[0].Function, "...");
  EXPECT_EQ(out.Error.Trace[0].File, "/srv/a.php");
  EXPECT_EQ(out.Error.Trace[0].Line, 9);
  EXPECT_EQ(out.Error.Trace[1].Function, "g()");  // a text trace keeps its arguments

  // Already first (its file contains the error's file, same line): no new line.
  e.Error.StringTrace = "#0 /srv/a.php(9): g()";
  EXPECT_EQ(processed(e).Error.Trace.size(), 1u);
  // No trace at all: none is made.
  e.Error.StringTrace.clear();
  EXPECT_TRUE(processed(e).Error.Trace.empty());
}

TEST(Process, ExcerptsOnlyWhenEnabledAndWithinTheLimits) {
  char tmpl[] = "/tmp/gl-process-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/a.php";
  std::ofstream(file) << "<?php\nf();\n";

  Error structured;
  structured.Error.Type = "E";
  structured.Error.Level = "error";
  ErrorTraceLine frame;
  frame.Function = "f";
  frame.File = file;
  frame.Line = 2;
  structured.Error.Trace.assign(20, frame);
  Error without = processed(structured, false);
  EXPECT_EQ(without.Error.Trace[0].Code, "");
  Error with = processed(structured, true);
  EXPECT_EQ(with.Error.Trace[0].Code, "\n<?php\nf();");
  EXPECT_EQ(with.Error.Trace[14].Code, "\n<?php\nf();");
  EXPECT_EQ(with.Error.Trace[15].Code, "");  // only the first 15 lines

  structured.Error.Level = "warning";
  Error warning = processed(structured, true);
  EXPECT_EQ(warning.Error.Trace[0].Code, "\n<?php\nf();");
  EXPECT_EQ(warning.Error.Trace[1].Code, "");  // only the first line

  Error text;
  text.Error.Type = "E";
  text.Error.File = file;
  text.Error.Line = 1;
  text.Error.StringTrace = "#0 " + file + "(2): g()";
  Error read = processed(text, true);
  ASSERT_EQ(read.Error.Trace.size(), 2u);
  EXPECT_EQ(read.Error.Trace[0].Code, "\n<?php\nf();");  // the error's own line
  EXPECT_EQ(read.Error.Trace[1].Code, "\n<?php\nf();");
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

TEST(Record, LatestDataAndCounts) {
  AggregatedError agg = AggregatedError::create();
  EXPECT_EQ(agg.Id.size(), 36u);
  Error first;
  first.Operation = "checkout";
  first.Service = "shop";
  first.Error.Message = "first";
  first.Count = 0;  // counts as 1
  record(agg, first, 100);
  Error second = first;
  second.Operation = "cart";
  second.Service = "shop:cli";
  second.Error.Message = "second";
  second.Count = 3;
  record(agg, second, 160);
  EXPECT_EQ(agg.Occurances, 4);
  EXPECT_EQ(agg.Operations.at("checkout"), 1);
  EXPECT_EQ(agg.Operations.at("cart"), 3);
  EXPECT_EQ(agg.Error.Message, "second");
  EXPECT_EQ(agg.Error.RecordedAt, 160);
  EXPECT_EQ(agg.Service, "shop:cli");
}

}  // namespace
}  // namespace gl::errors
