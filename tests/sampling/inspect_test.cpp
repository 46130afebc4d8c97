// gloamery-inspect trace, url and query end to end: the tool binary with
// small inputs, its JSON output and its exit codes.
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "tool_run.h"

namespace {

using gl::testing::TempFile;
using gl::testing::ToolRun;

ToolRun runTool(const std::string& args, const std::string& input = "") {
  return gl::testing::runTool(GL_INSPECT_BIN, args, input);
}

const std::string kTrace =
    R"j({"type":"t2","payload":[{"s":"1","t":"T","ts":0,"d":12600,"n":"php","l":0,)j"
    R"j("data":{"main()":{"ct":1,"wt":12600},"main()==>f":{"ct":1,"wt":5}},)j"
    R"j("a":{"gl.key":"glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d","gl.tx":"/users","mode":"2","php.sapi":"fpm-fcgi",)j"
    R"j("http.url":"/users/jane@example.com?password=hunter2&page=2","cookie":"sid=abc"}},)j"
    R"j({"s":"2","t":"T","p":"1","ts":100,"d":900,"n":"sql","l":0,)j"
    R"j("a":{"sql":"SELECT name FROM users WHERE email = 'jane@example.com'"}}]})j";

TEST(InspectTrace, ShowsThePreparedTraceUnderTheConfiguration) {
  TempFile trace(kTrace);
  simdjson::dom::parser parser;

  ToolRun builtin = runTool("trace --hostname web-7 --env staging '" + trace.path() + "'");
  ASSERT_EQ(builtin.status, 0) << builtin.out;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(builtin.out).get(doc), simdjson::SUCCESS) << builtin.out;
  simdjson::dom::element profile = doc["profile"];
  EXPECT_EQ(bool(profile["ParsedCanary"]), true);
  EXPECT_EQ(std::string_view(profile["server"]), "web-7");
  EXPECT_EQ(std::string_view(profile["env"]), "staging");
  EXPECT_EQ(int64_t(profile["wt"]), 13);
  // Lockdown (the built-in setting): the request span keeps its filtered
  // title only, the SQL span its title.
  EXPECT_EQ(simdjson::minify(profile["spans"].at(0)["a"]), R"({"title":"/users/{email}"})");
  EXPECT_EQ(simdjson::minify(profile["spans"].at(1)["a"]), R"({"title":"SELECT users"})");
  EXPECT_EQ(simdjson::dom::array(doc["errors"]).size(), 0u);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(builtin.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(builtin.out.find("jane@"), std::string::npos);

  TempFile config(R"({"lockdown":false,"no_span_sql_http":false,"num_max_spans":10,"realtime":true})");
  ToolRun detailed = runTool("trace --config '" + config.path() + "' - ", kTrace);
  ASSERT_EQ(detailed.status, 0) << detailed.out;
  ASSERT_EQ(parser.parse(detailed.out).get(doc), simdjson::SUCCESS) << detailed.out;
  profile = doc["profile"];
  EXPECT_EQ(simdjson::minify(profile["spans"].at(0)["a"]),
            R"({"http.url":"/users/{email}","mode":"2","query":"page=2&password=...","title":"/users/{email}"})");
  EXPECT_EQ(std::string_view(profile["spans"].at(1)["a"]["sql"]), "SELECT name FROM users WHERE email = ?");
}

TEST(InspectTrace, MeasurementsAndFailures) {
  TempFile measurement(
      R"([{"s":"1","t":"T","ts":0,"d":2000,"n":"php","l":0,"a":{"gl.key":"k","gl.tx":"/m","php.sapi":"cli"}}])");
  ToolRun m = runTool("trace '" + measurement.path() + "'");
  ASSERT_EQ(m.status, 0) << m.out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(m.out).get(doc), simdjson::SUCCESS) << m.out;
  EXPECT_TRUE(doc["profile"].is_null());
  ASSERT_EQ(simdjson::dom::array(doc["measurements"]).size(), 1u);
  EXPECT_EQ(std::string_view(doc["measurements"].at(0)["op"]), "/m");
  EXPECT_EQ(int64_t(doc["measurements"].at(0)["wt"]), 2);

  TempFile empty("[]");
  ToolRun e = runTool("trace '" + empty.path() + "'");
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.out.find(R"("error":"Empty trace with 0 spans cannot be parsed into anything.")"), std::string::npos)
      << e.out;

  TempFile probe(R"({"type":"phpinfo"})");
  EXPECT_EQ(runTool("trace '" + probe.path() + "'").status, 1) << "not a trace message";
  TempFile broken("[{");
  EXPECT_EQ(runTool("trace '" + broken.path() + "'").status, 1);
  EXPECT_EQ(runTool("trace /nonexistent/file").status, 1);
  EXPECT_EQ(runTool("trace").status, 2);
  EXPECT_EQ(runTool("trace --bogus x").status, 2);
  EXPECT_EQ(runTool("trace --config").status, 2);
  EXPECT_EQ(runTool("trace --help").status, 0);
}

TEST(InspectUrlAndQuery, PartsAndFilteredForms) {
  ToolRun url = runTool("url 'https://bob:s3cret@10.0.0.5:8443/u/jane@example.com/x?password=1&b=2#frag'");
  EXPECT_EQ(url.status, 0);
  EXPECT_EQ(url.out,
            R"({"scheme":"https","userinfo":"bob:xxxxx","host":"10.0.0.5:8443","hostname":"10.0.0.5","port":"8443",)"
            R"("path":"/u/jane@example.com/x","rawQuery":"password=1\u0026b=2","fragment":"frag","opaque":"",)"
            R"("privateHost":true,"filteredPath":"/u/{email}/x","filteredQuery":"b=2\u0026password=..."})"
            "\n");
  ToolRun bad = runTool("url '/%zz'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, R"({"error":"invalid URL escape \"%zz\""})" "\n");

  TempFile config(R"({"filtered_variables":{"session":1}})");
  ToolRun query = runTool("query --config '" + config.path() + "' 'b=2&session=x&Password=y&a=%C3%A4'");
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out,
            R"({"parameters":[["b","2"],["session","x"],["Password","y"],["a","ä"]],"error":null,)"
            R"("filteredQuery":"Password=...\u0026a=%C3%A4\u0026b=2"})"
            "\n");
  ToolRun semicolon = runTool("query 'a=1;b=2'");
  EXPECT_EQ(semicolon.out,
            R"({"parameters":null,"error":"invalid semicolon separator in query","filteredQuery":""})" "\n");
  EXPECT_EQ(runTool("query").status, 2);
  EXPECT_EQ(runTool("url a b").status, 2);
}

// A "token" in a query is a credential as often as an "access_token".
TEST(InspectUrlAndQuery, TokensAreMaskedAndOtherParametersKept) {
  ToolRun url = runTool("url 'https://x/?token=abc&page=2'");
  EXPECT_EQ(url.status, 0);
  EXPECT_NE(url.out.find(R"("filteredQuery":"page=2\u0026token=..."})"), std::string::npos) << url.out;
}

// "-help" asks for help as "-h" and "--help" do, for the tool and each of
// its commands.
TEST(Inspect, HelpInEveryForm) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    ToolRun tool = runTool(flag);
    EXPECT_EQ(tool.status, 0) << flag;
    EXPECT_NE(tool.out.find("Usage: gloamery-inspect <command> [options]"), std::string::npos) << flag << tool.out;
    for (const char* command : {"sql", "trace", "url", "query"}) {
      ToolRun help = runTool(std::string(command) + " " + flag);
      EXPECT_EQ(help.status, 0) << command << " " << flag;
      EXPECT_NE(help.out.find(std::string("Usage: gloamery-inspect ") + command), std::string::npos)
          << command << " " << flag << help.out;
    }
  }
}

}  // namespace
