// End to end privacy: traces full of personal data and secrets go through
// the whole daemon, as the PHP extension sends them, with lockdown on and
// off. None of those values may appear in anything the fake backend
// receives (headers, bodies, decoded parts) or in the daemon's log at debug
// verbosity (everything below development mode).
#include <gtest/gtest.h>

#include "daemon_process.h"
#include "fake_backend.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";

// The values that must never leave the host nor reach the log.
const std::vector<std::string> kSecrets = {
    "jane.doe@example.com",  // e-mail: SQL literal, path, query, GraphQL
    "jane.doe%40example.com",
    "4111111111111111",      // SQL number literal
    "ParseFailSecret",       // literal of a statement the parser rejects
    "Hunter2Secret",         // password in the request's query
    "sk_live_ABC123XYZ",     // API key in the request's query
    "SESSIONCOOKIE123",      // cookie
    "203.0.113.77",          // client IP
    "jdoe_private",          // user name
    "ShellPass999",          // mysql -p<secret>
    "PgSecret777",           // PGPASSWORD=<secret>
    "DumpPass444",           // --password=<secret>
    "GraphPass555",          // GraphQL string literal
    "graph.user@example.com",
    "StripeToken888",        // access token of an outgoing call
    "SvcPass321",            // password in an outgoing call's user information
    "EsQuerySecret",         // Elasticsearch query
};

std::string child(const std::string& id, int64_t ts, int64_t d, const std::string& name, const std::string& a) {
  return R"({"s":")" + id + R"(","t":"T","p":"1","ts":)" + std::to_string(ts) + R"(,"d":)" + std::to_string(d) +
         R"(,"n":")" + name + R"(","l":0,"a":{)" + a + "}}";
}

// One request full of personal data, in the extension's wire form.
std::string personalTrace(int n) {
  const std::string d = std::to_string(200000 + n);
  std::vector<std::string> spans = {
      child("2", 1000, 900, "pdo",
            R"("pdo.stmt":"SELECT * FROM users WHERE email = 'jane.doe@example.com' AND card = 4111111111111111",)"
            R"("pdo.driver":"mysql")"),
      child("3", 3000, 900, "mysqli", R"("mysqli.stmt":"SELECT a FROM 5 WHERE x = 'ParseFailSecret'")"),
      child("4", 5000, 9000, "http",
            R"("http.url":"https://api.stripe.com/v1/charges/jane.doe@example.com?access_token=StripeToken888",)"
            R"("http.method":"POST","http.status":"200")"),
      child("5", 20000, 9000, "http",
            R"("http.url":"https://svcuser:SvcPass321@10.0.0.9/x?password=SvcPass321","http.method":"GET")"),
      child("6", 40000, 900, "shell", R"("shell.cmd":"/usr/bin/mysql -uroot -pShellPass999 shop")"),
      child("7", 42000, 900, "shell", R"("shell.cmd":"PGPASSWORD=PgSecret777 psql -h db shop")"),
      child("8", 44000, 900, "shell", R"("shell.cmd":"mysqldump --password=DumpPass444 shop")"),
      child("9", 46000, 900, "graphql",
            R"("graphql.query":"mutation Login { login(email: \"graph.user@example.com\", password: \"GraphPass555\") { token } }")"),
      child("10", 48000, 900, "es", R"("es.query":"{\"match\":{\"name\":\"EsQuerySecret\"}}")"),
  };
  std::string out = R"j({"type":"t2","payload":[{"s":"1","t":"trace-)j" + std::to_string(n) +
                    R"j(","ts":0,"d":)j" + d +
                    R"j(,"n":"php","l":0,"data":{"main()":{"ct":1,"wt":1},"main()==>f":{"ct":1,"wt":1}},"a":{)j"
                    R"j("gl.key":")j" + kKey +
                    R"j(","gl.s":"shop","gl.web":"1","gl.rt":"w","gl.tx":"/account","mode":"2",)j"
                    R"j("php.sapi":"fpm-fcgi","http.method":"GET","http.status":"200",)j"
                    R"j("http.url":"/account/jane.doe@example.com/orders?password=Hunter2Secret&api_key=sk_live_ABC123XYZ&email=jane.doe%40example.com",)j"
                    R"j("cookie":"session=SESSIONCOOKIE123","ip":"203.0.113.77","remote_addr":"203.0.113.77",)j"
                    R"j("username":"jdoe_private","email":"jane.doe@example.com","user_agent":"Mozilla jdoe_private"}})j";
  for (const auto& s : spans) out += "," + s;
  return out + "]}";
}

class PrivacyTest : public ::testing::TestWithParam<bool> {};

TEST_P(PrivacyTest, NoPersonalDataLeavesTheHostOrReachesTheLog) {
  const bool lockdown = GetParam();
  std::string dir = gl::testing::makeTempDir("gl-e2e-privacy");
  std::string socket = dir + "/gloameryd.sock";
  gl::testing::FakeBackend backend;
  backend.setReply("/api/performance/multipart",
                   {.status = 200,
                    .body = R"({"ok":true,"rev":1,"rateLimit":60,"config":{")" + kKey +
                            R"(":{"realtime":true,"tx_details":true,"num_keep_traces":5,"num_max_spans":1510,)"
                            R"("max_num_stacktraces":5,"traces_batch":25,"memory_profiler":true,)"
                            R"("shell_details":true,"no_span_sql_http":false,"lockdown":)" +
                            (lockdown ? "true" : "false") + "}}}"});
  DaemonProcess d(GLOAMERYD_BINARY, {"-address", socket, "-server", backend.url(), "-server-cert",
                                     backend.certFile(), "-hostname", "e2e-host", "-debug", "-log-parser-errors"});
  ASSERT_TRUE(waitForSocket(socket, 10s)) << d.stderrText();

  // Before the configuration arrives every trace is uploaded on its own.
  sendUnix(socket, personalTrace(0));
  ASSERT_TRUE(d.waitForLog("Updating configuration for", 10s)) << d.stderrText();
  // Then they are sampled and sent with the interval; one is a developer's.
  for (int n = 1; n <= 3; ++n) sendUnix(socket, personalTrace(n));
  std::string dev = personalTrace(4);
  dev.replace(dev.find(R"("gl.s")"), 0, R"("gl.uid":"7","gl.ref":"dev-1",)");
  sendUnix(socket, dev);
  ASSERT_TRUE(d.waitForLog("summarize log profile", 10s)) << d.stderrText();
  std::this_thread::sleep_for(500ms);
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait(15s), 0) << d.stderrText();

  size_t uploads = 0, batches = 0;
  std::string everything;
  for (const auto& r : backend.requests()) {
    uploads += r.path == "/api/profile/create";
    batches += r.path == "/api/profile/create/multipart";
    for (const auto& [name, value] : r.headers) everything += name + ": " + value + "\n";
    everything += r.body + "\n";
    if (r.decodedBody) everything += *r.decodedBody + "\n";
    for (const auto& p : r.parts) everything += p.content + "\n" + p.decoded.value_or("") + "\n";
  }
  EXPECT_EQ(uploads, 2u) << "the trace before the configuration and the developer's";
  EXPECT_EQ(batches, 1u);
  ASSERT_NE(everything.find(R"("ParsedCanary":true)"), std::string::npos) << "traces arrived";

  const std::string log = d.stderrText() + d.stdoutText();
  for (const auto& secret : kSecrets) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " reached the backend";
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
  }
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the API key reached the log";
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Lockdown, PrivacyTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace gl::e2e
