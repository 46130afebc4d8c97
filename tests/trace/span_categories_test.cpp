// Span categories through parseTraceV2: every row of the category table
// with its converted annotations, the SQL query texts and slow queries, the
// measurement of outgoing calls, custom spans, PHP errors and Shopware
// observations.
#include "trace/span_categories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trace/slow_sql.h"
#include "trace/span_parser.h"
#include "trace_test_support.h"

namespace gl {
namespace {

using testing::LogCapture;
using testing::spansFrom;

// The root span of a full trace (with a call graph, so that it stays a
// profile even when the child is not kept) and one child span (JSON object
// text).
ParsedTrace withChild(std::string_view child, std::string_view service = "shop",
                      const ApplicationSmallMap& m = ApplicationSmallMap{}) {
  std::string json = R"([{"n":"php","s":"r","t":"t","d":5000,"data":{"a":{"ct":1,"wt":1},"b":{"ct":1,"wt":1}},)"
                     R"("a":{"gl.key":"k","gl.s":")" + std::string(service) +
                     R"(","gl.web":"1","gl.tx":"Shop\\Cart::show","mode":"2","http.url":"/cart?x=1"}},)" +
                     std::string(child) + "]";
  return parseTraceV2(spansFrom(json), m);
}

const Span& childOf(const ParsedTrace& r) {
  static const Span kNone;
  if (!r.Trace || r.Trace->Spans.size() < 2) {
    ADD_FAILURE() << "no child span kept";
    return kNone;
  }
  return r.Trace->Spans[1];
}

TEST(SpanCategories, ConvertedNamesAndAnnotations) {
  struct Case {
    std::string child;
    std::string name;
    StringMap annotations;
  };
  const Case cases[] = {
      {R"({"n":"pdo","a":{"pdo.stmt":"SELECT 1","pdo.driver":"mysql","pdo.dsn":"mysql:host=x"}})", "sql",
       {{"sql", "SELECT 1"}, {"driver", "mysql"}}},
      {R"({"n":"pdo","a":{"pdo.stmt":"CONNECT","pdo.driver":"mysql","pdo.dsn":"mysql:host=db1;port=3307;dbname=shop"}})",
       "sql", {{"sql", "CONNECT dbname=shop"}, {"driver", "mysql"}, {"db.host", "host=db1"}, {"db.port", "port=3307"}}},
      {R"({"n":"pdo","a":{"pdo.stmt":"CONNECT","pdo.driver":"sqlite","pdo.dsn":"sqlite:/tmp/x.db"}})", "sql",
       {{"sql", "CONNECT sqlite:/tmp/x.db"}, {"driver", "sqlite"}}},
      {R"({"n":"pdo","a":{"pdo.stmt":"CONNECT","pdo.driver":"pgsql","pdo.dsn":"pgsql:host= ;host=h2 user=u"}})", "sql",
       {{"sql", "CONNECT"}, {"driver", "pgsql"}, {"db.host", "host=h2"}}},
      {R"({"n":"pdo","a":{"pdo.stmt":"connect","pdo.dsn":"mysql:dbname=shop"}})", "sql",
       {{"sql", "connect"}, {"driver", ""}}},
      {R"({"n":"pdo"})", "sql", {{"sql", ""}, {"driver", ""}}},
      {R"({"n":"oci8","a":{"oci8.stmt":"SELECT 1","oci8.conn":"db/x"}})", "sql", {{"sql", "connect db/x"}}},
      {R"({"n":"oci8","a":{"oci8.stmt":"SELECT 1","oci8.error_code":"942"}})", "sql", {{"sql", "SELECT 1"}}},
      {R"({"n":"mysql","a":{"mysql.stmt":"SELECT 1","mysql.host":"db"}})", "sql", {{"sql", "connect db"}}},
      {R"({"n":"mysqli","a":{"mysqli.stmt":"SELECT 1","mysqli.dsn":""}})", "sql", {{"sql", "SELECT 1"}}},
      {R"({"n":"twig","a":{"template":"a.twig","x":"y"}})", "view", {{"title", "a.twig"}}},
      {R"({"n":"smarty","a":{"TEMPLATE":"b.tpl"}})", "view", {{"title", "b.tpl"}}},
      {R"({"n":"view","a":{"template":"c.php"}})", "view", {{"title", "c.php"}}},
      {R"({"n":"shell","a":{"shell.cmd":"ls -la"}})", "shell", {{"cmd", "ls -la"}}},
      {R"({"n":"graphql","a":{"graphql.query":"query { a }"}})", "graphql", {{"graphql.query", "query { a }"}}},
      {R"({"n":"session","a":{"session.save_handler":"redis"}})", "php",
       {{"title", "session_start"}, {"session.save_handler", "redis"}}},
      {R"({"n":"doctrine","a":{"type":"dql","dql":"SELECT u FROM User u"}})", "doctrine.query",
       {{"sql", "SELECT u FROM User u"}}},
      {R"({"n":"doctrine","a":{"type":"entity","entity":"App\\User"}})", "doctrine.load",
       {{"title", "App\\User"}, {"type", "entity"}}},
      {R"({"n":"fn","a":{"fn.class":"App\\Svc","fn.name":"run"}})", "php", {{"title", "App\\Svc::run"}}},
      {R"({"n":"fn","a":{"fn.name":"strlen"}})", "php", {{"title", "strlen"}}},
      {R"({"n":"shopware6","a":{"environment":"staging","debug":"1","x":"y"}})", "shopware6",
       {{"environment", "staging"}, {"debug", "1"}}},
      {R"({"n":"custom","a":{"custom_type":"event","title":"cart.loaded","x":"y"}})", "event",
       {{"title", "cart.loaded"}}},
      {R"({"n":"custom","a":{"custom_type":"php.ctrl"}})", "php.ctrl", {}},
      // Unknown categories, and known ones spelled differently, pass through.
      {R"({"n":"redis","a":{"redis.cmd":"GET"}})", "redis", {{"redis.cmd", "GET"}}},
      {R"({"n":"PDO","a":{"pdo.stmt":"SELECT 1"}})", "PDO", {{"pdo.stmt", "SELECT 1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    ParsedTrace r = withChild(c.child);
    const Span& s = childOf(r);
    EXPECT_EQ(s.Name, c.name);
    ASSERT_TRUE(s.Annotations);
    EXPECT_EQ(*s.Annotations, c.annotations);
    EXPECT_TRUE(r.Errors.empty());
  }
}

TEST(SpanCategories, SqlDownstreamAndSlowQueries) {
  LogCapture log(4);
  ParsedTrace r = withChild(
      R"({"n":"pdo","d":1500000,"stack":[{"function":"find","class":"App\\Repo","file":"/srv/Repo.php","line":42},
          {"function":"main","class":"","file":"/srv/index.php","line":3}],
          "a":{"pdo.stmt":"SELECT id, name FROM users WHERE email = 'a@b.c'","sql.slow":"0"}})");
  EXPECT_EQ(r.Trace->Downstream, (DownstreamMap{{"sql", 1500000}}));
  ASSERT_EQ(r.Errors.size(), 1u);
  const errors::Error& e = *r.Errors[0];
  EXPECT_EQ(e.ApiKey, "k");
  EXPECT_EQ(e.Count, 1);
  EXPECT_EQ(e.Service, "shop");
  EXPECT_EQ(e.Operation, "Shop\\Cart::show");
  EXPECT_EQ(e.Error.Level, "slowsql");
  EXPECT_EQ(e.Error.Message, "SELECT id, name FROM users WHERE email = ?");
  EXPECT_EQ(e.Error.Type, "SELECT users");
  EXPECT_EQ(e.Error.FingerprintDetails, "id, name");
  // The request's annotations are added; its own "duration" stays.
  auto annotation = [&](std::string_view k) {
    const std::string* v = e.Error.Annotations.get(k);
    return v ? *v : "<absent>";
  };
  EXPECT_EQ(annotation("duration"), "1500000");
  EXPECT_EQ(annotation("http.url"), "/cart?x=1");
  EXPECT_FALSE(e.Error.Annotations.contains("gl.key"));
  EXPECT_EQ(e.Error.File, "/srv/Repo.php");
  EXPECT_EQ(e.Error.Line, 42);
  ASSERT_EQ(e.Error.Trace.size(), 2u);
  EXPECT_EQ(e.Error.Trace[0].Function, "App\\Repo::find");
  EXPECT_EQ(e.Error.Trace[1].Function, "main");
  EXPECT_EQ(e.Error.Trace[1].File, "/srv/index.php");
  EXPECT_THAT(log.lines(), ::testing::Contains("SQL[SELECT]: SELECT id, name FROM users WHERE email = ?"));

  // Not marked slow: no error. Marked but not parseable: "unknown", no type,
  // and the log line shows no literal.
  EXPECT_TRUE(withChild(R"({"n":"mysqli","a":{"mysqli.stmt":"SELECT 1","sql.slow":""}})").Errors.empty());
  ParsedTrace bad = withChild(R"({"n":"mysql","a":{"mysql.stmt":"UPDATE 'secret' SET a = 5","sql.slow":"1"}})");
  ASSERT_EQ(bad.Errors.size(), 1u);
  EXPECT_EQ(bad.Errors[0]->Error.Message, "unknown");
  EXPECT_FALSE(bad.Errors[0]->Error.Type);
  EXPECT_TRUE(bad.Errors[0]->Error.Trace.empty());
  EXPECT_EQ(bad.Errors[0]->Error.File, "");
  EXPECT_THAT(log.lines(),
              ::testing::Contains("SQL parsing error: 'Expected IDENT, found ?' with UPDATE ? SET a = ? near: UPDATE "));
  // (The verbosity-4 line of the whole received payload shows it as sent.)
  for (const auto& line : log.lines()) {
    if (!line.starts_with("trace payload: ")) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
}

TEST(SlowSql, ErrorLevels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2", "warning"},  {"512", "warning"},    {"8", "notice"},     {"+8", "notice"},  {"1024", "notice"},
      {"8192", "deprecated"}, {"16384", "deprecated"}, {"1", "error"}, {"32", "error"}, {"2048", "error"},
      {"", "error"},     {"E_WARNING", "error"}, {"-2", "error"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(errorLevel(in), want) << in;
}

TEST(SpanCategories, OutgoingCallMeasurement) {
  struct Case {
    std::string url, status;
    std::string operation;
    bool error;
  };
  const Case cases[] = {
      {"http://10.0.0.5:81/stock?id=3", "", "10.0.0.5:81", false},
      {"https://10.0.0.5:443/x", "200", "10.0.0.5", false},
      {"http://10.0.0.5:80/x", "404", "10.0.0.5", false},
      {"http://10.0.0.5/x", "500", "10.0.0.5", true},
      {"http://[::1]:8080/x", "abc", "::1:8080", true},
      {"/only/a/path", "499", "", false},
      {"http://h/a%zz", "", "unknown", false},
      {"", "503", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string status = c.status.empty() ? "" : R"(,"http.status":")" + c.status + "\"";
    ParsedTrace r = withChild(R"({"n":"http","s":"sp1","d":1499,"a":{"http.url":")" + c.url + "\"" + status + "}}");
    ASSERT_EQ(r.Measurements.size(), 1u);
    const Measurement& m = *r.Measurements[0];
    EXPECT_EQ(m.Operation, c.operation);
    EXPECT_EQ(m.Error, c.error);
    EXPECT_EQ(m.Service, "shop[external]");
    EXPECT_EQ(m.ApiKey, "k");
    EXPECT_EQ(m.WallTime, 1);
    EXPECT_EQ(m.StatusCode, 0);
    EXPECT_TRUE(m.Downstream.empty());
    EXPECT_EQ(childOf(r).SpanId, "sp1");
  }
  ParsedTrace all = withChild(R"({"n":"http","d":1500,"a":{"http.url":"http://x","http.method":"GET",
      "net.in":"5","soap.action":"","curl.connect":"12","peer.ip":"1.2.3.4"}})", "all");
  ASSERT_EQ(all.Measurements.size(), 1u);
  EXPECT_EQ(all.Measurements[0]->Service, "__default[external]");
  EXPECT_EQ(all.Measurements[0]->WallTime, 2);
  EXPECT_EQ(*childOf(all).Annotations, (StringMap{{"url", "http://x"}, {"method", "GET"}, {"http.status", ""},
                                                 {"net.in", "5"}, {"net.out", ""}, {"curl.connect", "12"}}));
  EXPECT_EQ(all.Trace->Downstream, (DownstreamMap{{"http", 1500}}));
}

TEST(SpanCategories, CustomSpansByTypeOrFeature) {
  ApplicationSmallMap on;
  ApplicationConfigSmall c = ApplicationConfigSmall::empty();
  c.Features = std::make_shared<FlagMap>(FlagMap{{"custom_spans", true}});
  on.Configs.emplace("k", c);

  const std::string other = R"({"n":"custom","a":{"custom_type":"other","title":"t"}})";
  EXPECT_EQ(withChild(other).Trace->Spans.size(), 1u);  // dropped
  ParsedTrace kept = withChild(other, "shop", on);
  EXPECT_EQ(childOf(kept).Name, "custom");
  EXPECT_EQ(*childOf(kept).Annotations, (StringMap{{"custom_type", "other"}, {"title", "t"}}));
  ParsedTrace event = withChild(R"({"n":"custom","a":{"custom_type":"event","title":"x","y":"z"}})", "shop", on);
  EXPECT_EQ(childOf(event).Name, "event");
  EXPECT_EQ(*childOf(event).Annotations, (StringMap{{"title", "x"}}));
}

TEST(SpanCategories, PhpErrorSpans) {
  ParsedTrace r = withChild(R"({"n":"php.error","ec":5,"stack":[
      {"function":"f","class":"A","file":"/a.php","line":3,"previousException":{"type":"P","message":"m","code":7}},
      {"function":"g","class":""}],
      "a":{"error.type":"Error","error.msg":"Uncaught RuntimeException:  boom","error.level":"1",
           "error.file":"/a.php","error.line":"3","error.code":"12"}})");
  ASSERT_TRUE(r.Trace);
  EXPECT_EQ(r.Trace->Spans.size(), 1u);  // the error span is not kept
  EXPECT_TRUE(r.Trace->Error);
  EXPECT_EQ(r.Trace->ErrorType, "Error");
  ASSERT_EQ(r.Errors.size(), 1u);
  const errors::ErrorData& d = r.Errors[0]->Error;
  EXPECT_EQ(r.Errors[0]->Count, 5);
  EXPECT_EQ(d.Level, "error");
  EXPECT_EQ(d.Type, "RuntimeException");
  EXPECT_EQ(d.Message, "boom");
  EXPECT_EQ(d.File, "/a.php");
  EXPECT_EQ(d.Line, 3);
  EXPECT_EQ(d.Code, "12");
  ASSERT_EQ(d.Trace.size(), 2u);
  EXPECT_EQ(d.Trace[0].Function, "A::f");
  EXPECT_EQ(d.Trace[0].PreviousException, (PreviousExceptionInfo{"P", "m", 7}));
  EXPECT_EQ(d.Trace[1].Function, "g");

  struct Case {
    std::string annotations;
    uint32_t ec;
    int64_t count;
    std::string level, type, message, stringTrace;
    int64_t line;
    bool profileError;
  };
  const Case cases[] = {
      {R"("error.type":"Error","error.msg":"Uncaught :x","error.level":"2","error.line":"x")", 0, 1, "warning",
       "Error", "Uncaught :x", "", 0, false},
      {R"j("error.type":"E","error.msg":"Uncaught A: b","error.level":"8192","error.trace":"#0 /a.php(1): f()")j", 1, 1,
       "deprecated", "E", "Uncaught A: b", "#0 /a.php(1): f()", 0, false},
      {R"("error.msg":"m","error.level":"")", 2, 2, "error", "", "m", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotations);
    ParsedTrace p = withChild(R"({"n":"php.error","ec":)" + std::to_string(c.ec) +
                              R"(,"stack":[{"function":"f","class":""}],"a":{)" + c.annotations + "}}");
    ASSERT_EQ(p.Errors.size(), 1u);
    const errors::Error& e = *p.Errors[0];
    EXPECT_EQ(e.Count, c.count);
    EXPECT_EQ(e.Error.Level, c.level);
    EXPECT_EQ(e.Error.Type, c.type);
    EXPECT_EQ(e.Error.Message, c.message);
    EXPECT_EQ(e.Error.StringTrace, c.stringTrace);
    EXPECT_EQ(e.Error.Trace.size(), c.stringTrace.empty() ? 1u : 0u);
    EXPECT_EQ(e.Error.Line, c.line);
    EXPECT_EQ(p.Trace->Error, c.profileError);
  }
}

TEST(SpanCategories, ShopwareObservations) {
  const std::string worker = "Shopware\\\\Core\\\\Framework\\\\MessageQueue\\\\Api\\\\ConsumeMessagesController::consumeMessages";
  std::string json = R"([{"n":"php","d":5,"a":{"gl.key":"k","gl.tx":")" + worker + R"(","mode":"2"}},
      {"n":"shopware","a":{"environment":"production","debug":"0"}},
      {"n":"shopware6","a":{"environment":"staging","debug":"1"}}])";
  ParsedTrace r = parseTraceV2(spansFrom(json), ApplicationSmallMap{});
  ASSERT_TRUE(r.Trace);
  EXPECT_EQ(r.Trace->Observations,
            (std::vector<ObservationResult>{{"shopware_debug", 0, ""},
                                            {"shopware_nonprod", 0, ""},
                                            {"shopware6.admin_worker", 1, ""},
                                            {"shopware_debug", 2, ""},
                                            {"shopware_nonprod", 1, ""},
                                            {"shopware6.admin_worker", 1, ""}}));
  EXPECT_TRUE(withChild(R"({"n":"shopware6"})").Trace->Observations.size() == 2u);
}

}  // namespace
}  // namespace gl
