#include "sampling/prepare_trace.h"

#include <gtest/gtest.h>

#include "../trace/trace_test_support.h"

namespace gl {
namespace {

// A span of `name` from start to stop (microseconds) with annotations.
Span span(const std::string& name, int64_t start, int64_t stop, StringMap annotations = {},
          const std::string& parent = "p") {
  Span s;
  s.Name = name;
  s.Starts = {start};
  s.Stops = {stop};
  s.Annotations = std::move(annotations);
  s.ParentSpanId = IdText(parent);
  return s;
}

// A profile of `wallMs` milliseconds with the given spans.
Profile profileOf(int64_t wallMs, std::vector<Span> spans) {
  Profile p;
  p.Operation = "/op";
  p.WallTime = wallMs;
  p.Spans = std::move(spans);
  return p;
}

// The built-in configuration with SQL and HTTP details and no lockdown, so
// that the per-name handling shows.
ApplicationConfig detailed() {
  ApplicationConfig c = ApplicationConfig::defaults();
  c.Lockdown = false;
  c.NoSpanSqlHttp = false;
  return c;
}

std::string annotationOf(const Span& s, std::string_view key) {
  if (!s.Annotations) return "<no map>";
  const std::string* v = s.Annotations->get(key);
  return v ? *v : "<absent>";
}

TEST(BatchThreshold, GrowsWithTheWallTime) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 500},     {1000, 500},   {1001, 1000}, {2000, 1000},
                                              {2001, 2000}, {5000, 2000}, {5001, 10000}, {-5, 500}};
  for (auto [wall, want] : cases) EXPECT_EQ(batchThreshold(wall), want) << wall;
}

TEST(PrepareTrace, FoldsShortCallsOfOneKindUnderOneParent) {
  Profile p = profileOf(50, {span("sql", 900, 1000, {{"sql", "SELECT a FROM t"}}),
                             span("sql", 1100, 1200, {{"sql", "SELECT a FROM t"}}),
                             span("sql", 1300, 1400, {{"sql", "SELECT a FROM t"}}),
                             span("sql", 1450, 1550, {{"sql", "SELECT a FROM t"}}, "other")});
  prepareTrace(p, detailed());
  ASSERT_EQ(p.Spans.size(), 2u);
  const Span& f = p.Spans[0];
  ASSERT_TRUE(f.Batching);
  EXPECT_EQ(f.Batching->Count, 3u);
  EXPECT_EQ(f.Batching->Duration, 300u);
  EXPECT_EQ(f.Starts, std::vector<int64_t>{900});
  EXPECT_EQ(f.Stops, std::vector<int64_t>{1400});
  const Span& other = p.Spans[1];
  ASSERT_TRUE(other.Batching) << "a new fold opens";
  EXPECT_EQ(other.Batching->Count, 1u);
  EXPECT_EQ(other.Batching->Duration, 100u);
  EXPECT_TRUE(p.ParsedCanary);
}

TEST(PrepareTrace, FoldingRules) {
  struct Case {
    const char* name;
    int64_t wallMs;
    std::vector<Span> spans;
    size_t want;
  };
  const Case cases[] = {
      {"600 us is not below 500", 800, {span("redis", 0, 600), span("redis", 650, 1250)}, 2},
      {"499 us folds", 800, {span("redis", 0, 499), span("redis", 500, 999)}, 1},
      {"stops too far apart", 800, {span("redis", 0, 10), span("redis", 600, 611)}, 2},
      {"stops exactly the threshold apart", 800, {span("redis", 0, 10), span("redis", 500, 510)}, 1},
      {"a long wall time widens the window", 6000, {span("redis", 0, 10), span("redis", 9000, 9010)}, 1},
      {"other kinds in between do not break the fold", 800,
       {span("redis", 0, 10), span("cache", 20, 30), span("redis", 40, 50)}, 2},
      {"names outside the batchable set never fold", 800, {span("php", 0, 10), span("php", 20, 30)}, 2},
      {"each kind folds on its own", 800,
       {span("es", 0, 10), span("mongo", 0, 10), span("es", 0, 10), span("mongo", 0, 10)}, 2},
  };
  for (const auto& c : cases) {
    Profile p = profileOf(c.wallMs, c.spans);
    prepareTrace(p, detailed());
    EXPECT_EQ(p.Spans.size(), c.want) << c.name;
  }
}

TEST(PrepareTrace, AFoldTakesTheAnnotationsOfASlowerSpanThanItsOpener) {
  Profile p = profileOf(50, {span("redis", 0, 100, {{"k", "opener"}}), span("redis", 100, 300, {{"k", "slower"}}),
                             span("redis", 300, 350, {{"k", "faster"}}), span("redis", 350, 500, {{"k", "slow2"}})});
  p.Spans[0].MemoryStart = 500;
  p.Spans[1].MemoryStart = 400;
  p.Spans[1].MemoryChange = 7;
  p.Spans[2].MemoryStart = 450;
  p.Spans[3].MemoryStart = 600;
  p.Spans[1].Stack.push_back({"fn", "C", "f.php", 3, "->", std::nullopt});
  prepareTrace(p, detailed());
  ASSERT_EQ(p.Spans.size(), 1u);
  EXPECT_EQ(annotationOf(p.Spans[0], "k"), "slow2") << "compared with the opener's duration, not the slowest";
  EXPECT_EQ(p.Spans[0].Batching->Count, 4u);
  EXPECT_EQ(p.Spans[0].Batching->Duration, 500u);
  EXPECT_EQ(p.Spans[0].MemoryStart, 400u);
  EXPECT_EQ(p.Spans[0].MemoryChange, 7u);
  EXPECT_TRUE(p.Spans[0].Stack.empty()) << "the last slower span had no stack";
}

TEST(PrepareTrace, NormalizesEachSpanFirst) {
  ApplicationConfig c = detailed();
  c.MaxNumStacktraces = 5;
  c.MemoryProfilerEnabled = false;
  std::vector<Span> spans;
  for (int i = 0; i < 7; ++i) {
    Span s = span("php", i * 10, i * 10 + 5);
    s.Stack.push_back({"f", "", "", 0, "", std::nullopt});
    s.MemoryStart = 100;
    s.MemoryChange = 10;
    spans.push_back(s);
  }
  Span noStart = span("php", 0, 0);
  noStart.Starts = {};
  spans.push_back(noStart);
  Span multi = span("php", 0, 0);
  multi.Starts = {100, 200, 300};
  multi.Stops = {150, 260};
  spans.push_back(multi);

  Profile p = profileOf(10, spans);
  p.Callgraph = CallgraphMap{{"main()", {1, 10, 300}}, {"main()==>f", {1, 5, 200}}};
  prepareTrace(p, c);
  ASSERT_EQ(p.Spans.size(), 8u) << "a span without start or stop is left out";
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(p.Spans[i].Stack.empty(), i >= 5) << "the sixth span with a stack loses it";
    EXPECT_EQ(p.Spans[i].MemoryStart, 0u);
    EXPECT_EQ(p.Spans[i].MemoryChange, 0u);
  }
  const Span& collapsed = p.Spans[7];
  ASSERT_TRUE(collapsed.Batching);
  EXPECT_EQ(collapsed.Batching->Count, 2u);
  EXPECT_EQ(collapsed.Batching->Duration, 110u);
  EXPECT_EQ(collapsed.Starts, std::vector<int64_t>{100});
  EXPECT_EQ(collapsed.Stops, std::vector<int64_t>{260});
  for (const auto& [edge, e] : p.Callgraph) EXPECT_EQ(e.Mem, 0) << edge;

  Profile single = profileOf(10, {span("php", 0, 5)});
  single.Callgraph = CallgraphMap{{"main()", {1, 10, 300}}};
  prepareTrace(single, c);
  EXPECT_EQ(single.Callgraph.begin()->second.Mem, 300) << "a lone entry keeps its memory";
}

TEST(PrepareTrace, CutsToTheSpanLimit) {
  std::vector<Span> spans;
  for (int i = 0; i < 1600; ++i) spans.push_back(span("php", i, i + 1));
  Profile p = profileOf(10, spans);
  prepareTrace(p, detailed());
  ASSERT_EQ(p.Spans.size(), 1510u);
  EXPECT_EQ(annotationOf(p.Spans[0], "trunc_spans"), "90");
  EXPECT_EQ(p.Spans[1509].Starts, std::vector<int64_t>{1509});

  ApplicationConfig negative = detailed();
  negative.NumMaxSpans = -3;
  Profile q = profileOf(10, {span("php", 0, 1), span("php", 1, 2)});
  prepareTrace(q, negative);
  EXPECT_TRUE(q.Spans.empty()) << "a negative limit keeps no span";
  EXPECT_TRUE(q.ParsedCanary);
}

TEST(PrepareTrace, SqlSpans) {
  struct Case {
    const char* name;
    std::string sql;
    bool noDetails;
    std::string title, anonymized;
  };
  const Case cases[] = {
      {"title and anonymized text", "SELECT a FROM users JOIN orders WHERE id = 5", false, "SELECT users, orders",
       "SELECT a FROM users JOIN orders WHERE id = ?"},
      {"no tables", "SET NAMES 'utf8'", false, "OTHER", "SET NAMES ?"},
      {"without details the statement goes", "SELECT a FROM users WHERE id = 5", true, "SELECT users", "<absent>"},
      {"parse failure", "SELECT a FROM 5", false, "unknown", "<absent>"},
  };
  for (const auto& c : cases) {
    ApplicationConfig config = detailed();
    config.NoSpanSqlHttp = c.noDetails;
    Profile p = profileOf(1000, {span("sql", 0, 600000, {{"sql", c.sql}})});
    prepareTrace(p, config);
    EXPECT_EQ(annotationOf(p.Spans[0], "title"), c.title) << c.name;
    EXPECT_EQ(annotationOf(p.Spans[0], "sql"), c.anonymized) << c.name;
  }
  Profile doctrine = profileOf(1000, {span("doctrine.query", 0, 600000, {{"sql", "DELETE FROM t WHERE x = 'y'"}})});
  prepareTrace(doctrine, detailed());
  EXPECT_EQ(annotationOf(doctrine.Spans[0], "sql"), "DELETE FROM t WHERE x = ?");
}

TEST(PrepareTrace, LongStatementsOfASlowQueryAreKeptWhole) {
  // 300 ms of 1000 is above a fifth; 200 ms is not.
  const std::string sql = "SELECT a, b, c, d FROM t";
  struct {
    int64_t durationUs;
    std::string want;
  } cases[] = {{300000, "SELECT a, b, c, d FROM t"},
               {200000, "SELECT a, b, [..] FROM t"},
               {200499, "SELECT a, b, [..] FROM t"},
               {200500, "SELECT a, b, c, d FROM t"}};
  for (const auto& c : cases) {
    Profile p = profileOf(1000, {span("sql", 0, c.durationUs, {{"sql", sql}})});
    prepareTrace(p, detailed());
    EXPECT_EQ(annotationOf(p.Spans[0], "sql"), c.want) << c.durationUs;
  }
  Profile zeroWall = profileOf(0, {span("sql", 0, 300000, {{"sql", sql}})});
  prepareTrace(zeroWall, detailed());
  EXPECT_EQ(annotationOf(zeroWall.Spans[0], "sql"), "SELECT a, b, [..] FROM t");
}

TEST(PrepareTrace, RepeatedStatementsAreMarkedFromTheFourth) {
  std::vector<Span> spans;
  const char* statements[] = {"SELECT a FROM t WHERE id = 1", "SELECT a FROM t WHERE id = 2",
                              "SELECT a FROM 5",  // fails to parse: neither counts nor breaks the run
                              "SELECT a FROM t WHERE id = 3", "SELECT a FROM t WHERE id = 4",
                              "SELECT a FROM t WHERE id = 5", "SELECT b FROM u", "SELECT a FROM t WHERE id = 6"};
  for (int i = 0; i < 8; ++i) {
    // Spans far apart, so nothing folds; a redis span in between.
    spans.push_back(span("sql", i * 100000, i * 100000 + 1000, {{"sql", statements[i]}}));
    spans.push_back(span("redis", i * 100000 + 2000, i * 100000 + 3000));
  }
  Profile p = profileOf(10, spans);
  prepareTrace(p, detailed());
  std::vector<std::string> marks;
  for (const Span& s : p.Spans) {
    if (s.Name == "sql") marks.push_back(annotationOf(s, "n+1"));
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"<absent>", "<absent>", "<absent>", "<absent>", "1", "1", "<absent>",
                                             "<absent>"}));
}

TEST(PrepareTrace, SqlParseFailuresAreLoggedWithoutTheirLiterals) {
  const std::string statement = "SELECT a FROM 5 WHERE b = 'secret@example.com'";
  for (bool dev : {false, true}) {
    testing::LogCapture logs(3, true);
    conf.DevMode = dev;
    Profile p = profileOf(1000, {span("sql", 0, 10, {{"sql", statement}})});
    prepareTrace(p, detailed());
    bool found = false;
    for (const auto& line : logs.lines()) {
      if (!line.starts_with("type=sql_parsing_error")) continue;
      found = true;
      EXPECT_EQ(line.find("secret@example.com") != std::string::npos, dev) << line;
      EXPECT_EQ(line.rfind("type=sql_parsing_error err='Expected IDENT, found \"5\" (3)' sql.parse_until=SELECT a FROM  "
                           "sql.stmt='SELECT a FROM ",
                           0),
                0u)
          << line;
    }
    EXPECT_TRUE(found);
  }
}

TEST(PrepareTrace, HttpSpans) {
  struct Case {
    const char* name;
    StringMap annotations;
    bool noDetails;
    std::string title, path, query;
  };
  const Case cases[] = {
      {"method and host", {{"url", "https://api.example.com:8443/v1/users/a@b.c?token=x&page=2"}, {"method", "POST"}},
       false, "POST api.example.com:8443", "/v1/users/{email}", "page=2&token=..."},
      {"host alone", {{"url", "http://h/x?password=y"}}, false, "h", "/x", "password=..."},
      {"private host keeps details", {{"url", "http://10.0.0.5/api?id=3"}, {"method", "GET"}}, true,
       "GET 10.0.0.5", "/api", "id=3"},
      {"public host loses them", {{"url", "http://example.com/api?id=3"}, {"method", "GET"}}, true,
       "GET example.com", "<absent>", "<absent>"},
      {".local with a port is not private", {{"url", "http://svc.local:8080/api?id=3"}}, true, "svc.local:8080",
       "<absent>", "<absent>"},
      {".consul is private", {{"url", "http://svc.consul/api?id=3"}}, true, "svc.consul", "/api", "id=3"},
      {"user information never shows", {{"url", "https://u:pw@example.com/x"}, {"method", "GET"}}, false,
       "GET example.com", "/x", ""},
      {"unparseable URL", {{"url", "http://h/%zz"}, {"method", "GET"}}, false, "<absent>", "<absent>", "<absent>"},
      {"no url", {{"method", "GET"}}, false, "<absent>", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    ApplicationConfig config = detailed();
    config.NoSpanSqlHttp = c.noDetails;
    Profile p = profileOf(1000, {span("http", 0, 600000, c.annotations)});
    prepareTrace(p, config);
    const Span& s = p.Spans[0];
    EXPECT_EQ(annotationOf(s, "url"), "<absent>") << c.name;
    EXPECT_EQ(annotationOf(s, "title"), c.title) << c.name;
    EXPECT_EQ(annotationOf(s, "path"), c.path) << c.name;
    EXPECT_EQ(annotationOf(s, "query"), c.query) << c.name;
  }
}

TEST(PrepareTrace, UnparseableUrlsAreLoggedWithoutSecrets) {
  testing::LogCapture logs(3, true);
  Profile p = profileOf(1000, {span("http", 0, 600000, {{"url", "https://bob:hunter2@h/u/a@b.c/%zz?token=t0k"}})});
  prepareTrace(p, detailed());
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"(HTTP parsing error for URL 'https://h/u/{email}/%zz': invalid URL escape "%zz")");
}

TEST(PrepareTrace, GraphqlAndElasticsearchSpans) {
  const std::string query = R"(query GetUser { user(email: "jane@example.com", note: "say \"hi\" to x@y.z") { id } })";
  Profile p = profileOf(1000, {span("graphql", 0, 600000, {{"graphql.query", query}})});
  prepareTrace(p, detailed());
  EXPECT_EQ(annotationOf(p.Spans[0], "graphql.query"), "query GetUser { user(email: ?, note: ?) { id } }");
  EXPECT_EQ(annotationOf(p.Spans[0], "title"), "query GetUser");

  ApplicationConfig lockdown = ApplicationConfig::defaults();
  Profile q = profileOf(1000, {span("graphql", 0, 600000, {{"graphql.query", "mutation { x }"}}),
                               span("es", 600000, 1200000, {{"es.query", "{\"q\":\"jane\"}"}})});
  prepareTrace(q, lockdown);
  EXPECT_EQ(annotationOf(q.Spans[0], "graphql.query"), "<absent>");
  EXPECT_EQ(annotationOf(q.Spans[0], "title"), "mutation");
  EXPECT_EQ(annotationOf(q.Spans[1], "es.query"), "<absent>");

  Profile r = profileOf(1000, {span("es", 0, 600000, {{"es.query", "x"}})});
  prepareTrace(r, detailed());
  EXPECT_EQ(annotationOf(r.Spans[0], "es.query"), "x");
}

TEST(GraphqlFilters, StringsAndTitles) {
  const std::pair<std::string, std::string> blanked[] = {
      {R"({ a(x: "1", y: "") })", "{ a(x: ?, y: ?) }"},
      {R"({ a(x: "esc \" still inside", y: "secret") })", "{ a(x: ?, y: ?) }"},
      {R"({ a(x: """block "quoted" and \""" inside""") })", "{ a(x: ?) }"},
      {"{ a(x: \"\"\"two\nlines\"\"\") }", "{ a(x: ?) }"},
      {R"({ a(x: "unterminated secret)", "{ a(x: ?"},
      {R"(no strings)", "no strings"},
  };
  for (const auto& [in, want] : blanked) EXPECT_EQ(blankGraphqlStrings(in), want) << in;

  const std::pair<std::string, std::string> titles[] = {
      {"query GetUser { a }", "query GetUser"}, {"query { a }", "query"},  {"mutation Add_1(x)", "mutation Add_1"},
      {"queryX { a }", "query"},                {" query A", ""},          {"{ a }", ""},
      {"subscription S", ""},                   {"query  A", "query"},
  };
  for (const auto& [in, want] : titles) EXPECT_EQ(graphqlOperationTitle(in), want) << in;
}

TEST(PrepareTrace, ShellSpans) {
  struct Case {
    const char* name;
    std::string cmd;
    bool details;
    std::string wantCmd, wantTitle;
  };
  const Case cases[] = {
      {"details off", "/usr/bin/convert in.png out.jpg", false, "convert [...]", "convert"},
      {"details on", "/usr/bin/convert in.png out.jpg", true, "/usr/bin/convert in.png out.jpg", "convert"},
      {"--password", "/usr/bin/mysqldump --password=s3cret shop", true, "mysqldump [...]", "mysqldump"},
      {"--PASSWORD in any case", "pg_dump --PassWord s3cret", true, "pg_dump [...]", "pg_dump"},
      {"filtered command, any case", "/opt/Secret-Tool --x", true, "Secret-Tool [...]", "Secret-Tool"},
      {"exec with quotes", "exec 'php' script.php", true, "exec 'php' script.php", "php"},
      {"exec alone", "exec", true, "exec", "exec"},
      {"glued password for mysql", "mysql -uroot -ps3cret shop", true, "mysql [...]", "mysql"},
      {"glued password for mariadb", "/usr/bin/mariadb -ps3cret", true, "mariadb [...]", "mariadb"},
      {"glued password for mysqladmin", "mysqladmin -ps3cret status", true, "mysqladmin [...]", "mysqladmin"},
      {"-p alone prompts", "mysql -p shop", true, "mysql -p shop", "mysql"},
      {"-p is a port elsewhere", "nc -p1234 host", true, "nc -p1234 host", "nc"},
      {"secret variable", "PGPASSWORD=s3cret psql -h db", true, "psql [...]", "psql"},
      {"secret variable, lower case", "db_token=s3cret ./run", true, "run [...]", "run"},
      {"MYSQL_PWD", "MYSQL_PWD=s3cret mysql shop", true, "mysql [...]", "mysql"},
      {"harmless variable", "LANG=C sort file", true, "LANG=C sort file", "sort"},
      {"variables never name the program", "A=1 B_2=x /bin/ls -l", false, "ls [...]", "ls"},
      {"no command", "", false, ". [...]", "."},
  };
  for (const auto& c : cases) {
    ApplicationConfig config = detailed();
    config.ShellDetails = c.details;
    config.FilteredShellCommands = std::make_shared<const IntMap>(IntMap{{"SECRET-tool", 1}});
    StringMap a;
    if (!c.cmd.empty()) a.insert_or_assign("cmd", c.cmd);
    Profile p = profileOf(1000, {span("shell", 0, 600000, a)});
    prepareTrace(p, config);
    EXPECT_EQ(annotationOf(p.Spans[0], "cmd"), c.wantCmd) << c.name;
    EXPECT_EQ(annotationOf(p.Spans[0], "title"), c.wantTitle) << c.name;
  }
}

TEST(PrepareAppSpan, FiltersTheRequestSpan) {
  ApplicationConfig config = detailed();
  config.FilteredVariables = std::make_shared<const IntMap>(IntMap{{"session", 1}, {"keep_me", 2}, {"tok", 1}});
  Profile p;
  Span s = span("app", 0, 10,
                {{"title", "/users/jane@example.com/edit"},
                 {"http.url", "/users/jane@example.com/edit"},
                 {"query", "tok=1&page=2&Password=hunter2"},
                 {"session", "abc"},
                 {"keep_me", "x"},
                 {"email", "jane@example.com"},
                 {"ip", "1.2.3.4"},
                 {"ipv4", "1.2.3.4"},
                 {"ipv6", "::1"},
                 {"cookie", "sid=1"},
                 {"remote_addr", "1.2.3.4"},
                 {"username", "jane"},
                 {"user_agent", "Mozilla"},
                 {"custom", "kept without lockdown"}});
  prepareAppSpan(p, config, s);
  EXPECT_EQ(*s.Annotations, (StringMap{{"title", "/users/{email}/edit"},
                                       {"http.url", "/users/{email}/edit"},
                                       {"query", "Password=...&page=2"},
                                       {"keep_me", "x"},
                                       {"custom", "kept without lockdown"}}));

  p.TransactionTags = {"crawler"};
  Span crawler = span("app", 0, 10, {{"user_agent", "Googlebot"}});
  prepareAppSpan(p, config, crawler);
  EXPECT_EQ(annotationOf(crawler, "user_agent"), "Googlebot");
}

TEST(LockdownAppAnnotations, KeepsOnlyTheLockdownSet) {
  struct Case {
    const char* name;
    StringMap in;
    StringMap want;
  };
  const Case cases[] = {
      {"runtime facts kept",
       {{"mem", "1"}, {"php", "8.2"}, {"sapi", "fpm"}, {"xhpv", "1"}, {"gl.ref", "r"}, {"gl.uid", "u"},
        {"xdebug", "0"}, {"framework", "symfony"}, {"custom", "x"}, {"query", "a=1"}, {"http.url", "/x"}},
       {{"mem", "1"}, {"php", "8.2"}, {"sapi", "fpm"}, {"xhpv", "1"}, {"gl.ref", "r"}, {"gl.uid", "u"},
        {"xdebug", "0"}, {"framework", "symfony"}}},
      {"integer layer counters",
       {{"m.sql", "1200"}, {"m.x", "-3"}, {"m.y", "+4"}, {"m.sql2", "abc"}, {"m.z", "1.5"}, {"m.e", ""},
        {"m.big", "99999999999999999999"}, {"m.min", "-9223372036854775808"}},
       {{"m.sql", "1200"}, {"m.x", "-3"}, {"m.y", "+4"}, {"m.min", "-9223372036854775808"}}},
      {"title with URL", {{"title", "GET https://10.1.2.3/cart?id=1"}}, {{"title", "GET https://10.1.2.3"}}},
      {"title with user information", {{"title", "GET https://u:pw@h:81/x"}}, {{"title", "GET https://h:81"}}},
      {"relative title", {{"title", "GET /cart"}}, {{"title", "GET ://"}}},
      {"unparseable title", {{"title", "GET /%zz"}}, {}},
      {"title without blank", {{"title", "cli"}}, {{"title", "cli"}}},
      {"tab separates", {{"title", "GET\thttps://h/x?token=abc"}}, {{"title", "GET https://h"}}},
      {"only the URL word counts", {{"title", "POST /a?x=1 trailing words"}}, {{"title", "POST ://"}}},
  };
  for (const auto& c : cases) {
    Span s = span("app", 0, 1, c.in);
    lockdownAppAnnotations(s);
    EXPECT_EQ(*s.Annotations, c.want) << c.name;
  }
}

TEST(PrepareTrace, LockdownThenFiltersOnTheRequestSpan) {
  Profile p = profileOf(10, {span("app", 0, 10000,
                                  {{"title", "/u/jane@example.com"}, {"query", "a=1"}, {"email", "x"}, {"m.sql", "5"}})});
  prepareTrace(p, ApplicationConfig::defaults());
  EXPECT_EQ(*p.Spans[0].Annotations, (StringMap{{"title", "/u/{email}"}, {"m.sql", "5"}}));
}

}  // namespace
}  // namespace gl
