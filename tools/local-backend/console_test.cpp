// The console's pages read against payloads with hostile texts in every
// place a daemon's data can put one (they must stay text), its figures
// against the decoder's, its routes and Host check against bad requests,
// and its store against its memory bound.
#include <httplib.h>
#include <simdjson.h>

#include <gtest/gtest.h>

#include <regex>

#include "console_pages.h"
#include "console_server.h"
#include "console_store.h"
#include "html.h"
#include "transport/encode.h"

namespace gl::console {
namespace {

// Builds two requests as a daemon would send them, one with measurements and one with a single
// trace, and feeds them through the decoder and a ConsoleStore into renderPage. Markup is planted
// in their names, messages and attributes, and the page tests look for it coming back unescaped.
// Other tests compare figures, routes, number parsing and the store's limits with values worked
// out from the same payloads. The last one runs a real server on a free port and talks to it over
// HTTP. Several expectations depend on the order of the add() calls, since it sets the numbers in
// the paths.
const std::string kKey = "glmConsoleTest0000000000000000a1";

// Texts an attacker on the host could get into a trace or an error.
const std::string kTag = "<img src=x onerror=alert(1)>";
// The leading quote and bracket would end an attribute value and its tag, so this text shows
// whether attributes are escaped as well as element content.
const std::string kAttr = "\"><svg/onload=alert(2)>";
// Closes the code and pre elements first, so that unescaped it would break out of a code listing
// before opening the script.
const std::string kScript = "</code></pre><script>alert(3)</script>";

std::string jsonText(const std::string& s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// `requests` goes into both the metadata and the service's entry, while the histogram always holds
// 10 values. Tests that compare the two therefore pass 10.
payload::Request measurements(const std::string& service, const std::string& message, int64_t requests) {
  payload::Request req;
  req.method = "POST";
  req.path = "/api/performance/multipart";
  req.headers.emplace("User-Agent", kTag);
  std::string meta = R"({"lastRev":1,"apps":[")" + kKey + R"("],"server":)" + jsonText(kAttr) +
                     R"(,"server_type":1,"time":1700000000,"vars":{"os":"linux"},"env":)" + jsonText(kScript) +
                     R"(,"req":)" + std::to_string(requests) +
                     R"(,"debug":{"startup_time":1700000000,"mid":)" + jsonText(kTag) +
                     R"(,"host_type":"docker","phpinfo":{"cli":{},"web":{"sapi":)" + jsonText(kAttr) +
                     R"(,"extensions":{"php":"8.2"},"php":{"date.timezone":)" + jsonText(kScript) +
                     R"(}}},"backend_errors":{"timeouts":0},"dropped":{"uploads_skipped":3}}})";
  // In "v" a negative number skips that many slots and a positive one is the count of the next
  // slot. So -10,3,-20,5,-100,2 puts 3 values in slot 10, 5 in slot 31 (11 + 20) and 2 in slot 132
  // (32 + 100).
  std::string interval =
      R"({")" + kKey + R"(":{"services":{)" + jsonText(service) + R"(:{"id":"x","requests":)" +
      std::to_string(requests) +
      R"(,"errors":1,"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-10,3,-20,5,-100,2]},)"
      R"("operations":{)" + jsonText(kTag) + R"(:{"requests":10,"avg":20,"max":300,"impact":200,"wt95":140,)"
      R"("histogram":{"ltv":1,"htv":60000,"sf":1,"v":[-5,10]}}},)"
      R"("downstream":{"sql":{"requests":9,"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,9]}}},)"
      R"("observations":[{"state":2,"origin":)" + jsonText(kAttr) + R"(,"type":)" + jsonText(kTag) +
      R"(,"value":)" + jsonText(kScript) + R"(}],"error_observations":[)" + jsonText(kTag) +
      R"(],"process_groups":{"g":{"process_group":{"identifier":)" + jsonText(kScript) +
      R"(,"type":1},"requests":4}}}},"errors":{"fp":{"id":"i","num":2,"service":"shop","ops":{)" +
      jsonText(kAttr) + R"(:2},"error":{"message":)" + jsonText(message) + R"(,"type":)" + jsonText(kTag) +
      R"(,"source":)" + jsonText(kAttr) + R"(,"fingerprint":)" + jsonText(kAttr) +
      R"(,"level":"error","annotations":{"http.url":)" + jsonText(kScript) + R"(},"trace":[{"function":)" +
      jsonText(kTag) + R"(,"file":"/a.php","line":3,"code":)" + jsonText(kScript) + R"(}]}}}}})";
  req.parts.push_back({"metadata", meta, std::nullopt});
  // The second part is named after the key and carries encoded content, unlike the plain metadata
  // part; the raw download test relies on it being at index 1.
  req.parts.push_back({kKey, encode(interval), std::nullopt});
  // Must come before ConsoleStore::add, which expects contents that are already undone.
  payload::decodeContents(req);
  return req;
}

payload::Request singleTrace() {
  payload::Request req;
  req.method = "POST";
  req.path = "/api/profile/create";
  req.headers.emplace("Content-Transfer-Encoding", "base64");
  // The "http" span runs from near the lowest to the highest int64_t, so its end minus its start
  // does not fit in 64 signed bits; rendering the waterfall has to cope with that.
  req.body = encode(R"({"apiKey":")" + kKey + R"(","op":)" + jsonText(kTag) + R"(,"service":)" + jsonText(kAttr) +
                    R"(,"wt":12,"spans":[{"n":"app","b":[0],"e":[12000],"i":0,"a":{"title":)" + jsonText(kScript) +
                    R"(}},{"n":)" + jsonText(kAttr) + R"(,"b":[100],"e":[900],"i":1,"a":{"sql":)" +
                    jsonText(kTag) + R"(}},{"n":"http","b":[-9223372036854775807],"e":[9223372036854775807],"i":2}],)"
                    R"("vars":{"gl.ref":)" + jsonText(kScript) + R"(},"ParsedCanary":true})");
  payload::decodeContents(req);
  return req;
}

// The numbers assume measurements() was added first and singleTrace() second: request 2 holds
// trace 0, and both have a raw download. "/nope" covers the page for an unknown path.
const char* const kPages[] = {"/", "/response-times", "/transactions", "/traces", "/traces/2/0", "/errors",
                              "/environment", "/raw", "/raw/1.json", "/raw/2.json", "/api/status", "/nope"};

TEST(ConsolePagesTest, TextsFromTheDaemonStayText) {
  ConsoleStore store;
  store.add(measurements(kTag, kScript + "\xff\xfe bytes", 20), 1700000000);
  store.add(singleTrace(), 1700000001);
  PageContext context{kAttr, 1700000002};
  for (const char* path : kPages) {
    // The interval query and the backend URL in the context carry markup too, since both come from
    // outside the renderer.
    Page page = renderPage(store.view(), path, kTag, context);
    const std::string& b = page.Body;
    EXPECT_EQ(b.find("<img"), std::string::npos) << path;
    EXPECT_EQ(b.find("<svg/onload"), std::string::npos) << path;
    EXPECT_EQ(b.find("<script>alert"), std::string::npos) << path;
    EXPECT_EQ(b.find("\xff"), std::string::npos) << path << ": bytes that are not UTF-8 are replaced";
    // The lookahead lets through only a script tag that loads /static/console.js, so any inline or
    // foreign script element fails the test.
    if (page.ContentType.starts_with("text/html")) {
      // The one script element is the console's own.
      EXPECT_EQ(std::regex_search(b, std::regex("<script(?! src=\"/static/console\\.js\")")), false) << path;
    }
  }
  // Absence alone would also hold if the message were dropped, so this checks that it is there in
  // escaped form.
  std::string errors = renderPage(store.view(), "/errors", "", context).Body;
  EXPECT_NE(errors.find("&lt;/code&gt;&lt;/pre&gt;&lt;script&gt;alert(3)&lt;/script&gt;"), std::string::npos)
      << "the message is shown, as text";
  std::string overview = renderPage(store.view(), "/", "", context).Body;
  EXPECT_NE(overview.find("data-service=\"&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
}

// The figures of a row of the overview, by its data-figure names.
std::string figure(const std::string& page, const std::string& service, const std::string& name) {
  // `service` is compared with the page's markup, so a name with special characters would have to
  // be passed in escaped form.
  size_t row = page.find("data-service=\"" + service + "\"");
  if (row == std::string::npos) return "(no row)";
  size_t cell = page.find("data-figure=\"" + name + "\">", row);
  if (cell == std::string::npos) return "(no cell)";
  // Takes the cell's text from the end of its opening tag up to the next "<", which works as long
  // as the figure is not wrapped in a further element.
  size_t from = page.find('>', cell) + 1;
  return page.substr(from, page.find('<', from) - from);
}

TEST(ConsolePagesTest, OverviewShowsTheDecodedFigures) {
  ConsoleStore store;
  store.add(measurements("shop", "boom", 10), 1700000000);
  ConsoleStore::View view = store.view();
  // The reference points into an entry that `view` keeps alive through its shared pointer, so
  // `view` must outlive it.
  const auto& service = view.Entries[0]->Content.Applications.at(0).Services.at(0);
  ASSERT_TRUE(service.Times);
  std::string page = renderPage(view, "/", "", {}).Body;
  EXPECT_EQ(figure(page, "shop", "requests"), formatCount(service.Requests));
  EXPECT_EQ(figure(page, "shop", "p95"), formatCount(service.Times->valueAtPercentile(95)) + " ms");
  // 3 values in slot 10, 5 in slot 31, 2 in slot 132 (all one value wide):
  // the p95 of 10 lies in the last.
  EXPECT_EQ(service.Times->valueAtPercentile(95), 132);
  // The running counts are 3, 8 and 10, so the fifth of the ten values falls in slot 31.
  EXPECT_EQ(figure(page, "shop", "p50"), "31 ms");
  std::string times = renderPage(view, "/response-times", "", {}).Body;
  EXPECT_NE(times.find("data-chart=\"histogram\" data-total=\"10\" data-p95=\"132\""), std::string::npos) << times;
}

TEST(ConsolePagesTest, RawDownloadIsTheRequestDecoded) {
  ConsoleStore store;
  store.add(measurements("shop", "boom", 10), 1700000000);
  Page page = renderPage(store.view(), "/raw/1.json", "", {});
  EXPECT_EQ(page.Filename, "gloamery-request-1.json");
  // The parser owns the memory that `raw` and the strings read from it point into, so it has to
  // stay alive until the last check.
  simdjson::dom::parser parser;
  simdjson::dom::element raw;
  ASSERT_EQ(parser.parse(page.Body).get(raw), simdjson::SUCCESS) << page.Body;
  int64_t requests = 0;
  // The lookup goes through "content" as an object, which shows that the encoded part was written
  // out as JSON and not as a string.
  EXPECT_EQ(raw["parts"].at(1)["content"][kKey]["services"]["shop"]["requests"].get(requests), simdjson::SUCCESS);
  EXPECT_EQ(requests, 10);
  std::string_view path;
  EXPECT_EQ(raw["path"].get(path), simdjson::SUCCESS);
  EXPECT_EQ(path, "/api/performance/multipart");
}

TEST(ConsolePagesTest, RoutesRefuseWhatTheyDoNotKnow) {
  ConsoleStore store;
  store.add(measurements("shop", "boom", 10), 1700000000);
  store.add(singleTrace(), 1700000001);
  // Request 1 has measurements and no trace, and request 2 has one trace, so /traces/1/0 and
  // /traces/2/1 are 404 although both requests exist. The others vary the syntax: missing or extra
  // segments, signs, letters and a number too long to parse.
  const std::pair<const char*, int> cases[] = {
      {"/", 200}, {"/traces/2/0", 200}, {"/traces/2/1", 404}, {"/traces/1/0", 404}, {"/traces/9/0", 404},
      {"/traces/x/0", 404}, {"/traces/2/", 404}, {"/traces/2", 404}, {"/traces/2/0/", 404},
      {"/traces/2/99999999999999999999", 404}, {"/traces/-1/0", 404}, {"/raw/1.json", 200}, {"/raw/3.json", 404},
      {"/raw/1x.json", 404}, {"/raw/.json", 404}, {"/raw/1.json/", 404}, {"/static/console.css", 200},
      {"/static/../console.css", 404}, {"/api/status", 200}, {"//", 404}, {"", 404},
  };
  for (const auto& [path, status] : cases) {
    EXPECT_EQ(renderPage(store.view(), path, "", {}).Status, status) << path;
  }
  // An interval that is malformed or names no submission still gives a page; only the path decides
  // between 200 and 404. Here just interval 1 exists.
  for (const char* interval : {"", "0", "1", "2", "-1", "1e3", "99999999999999999999", "\xff"}) {
    EXPECT_EQ(renderPage(store.view(), "/transactions", interval, {}).Status, 200) << interval;
  }
  // The limit is on digits, not value: 18 digits with leading zeros pass, while 19 digits are
  // refused even though 10^18 would fit in a uint64_t.
  const std::pair<const char*, std::optional<uint64_t>> numbers[] = {
      {"0", 0}, {"42", 42}, {"000000000000000007", 7}, {"999999999999999999", 999999999999999999ULL},
      {"1000000000000000000", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt}, {"1 ", std::nullopt},
  };
  for (const auto& [text, n] : numbers) EXPECT_EQ(parseNumber(text), n) << text;
}

TEST(ConsolePagesTest, EmptyStoreShowsHowDataWillArrive) {
  ConsoleStore store;
  for (const char* path : kPages) {
    Page page = renderPage(store.view(), path, "", {});
    // Paths that name a request or trace are 404 here, since nothing was added; the fixed pages
    // still answer 200.
    EXPECT_TRUE(page.Status == 200 || page.Status == 404) << path;
  }
  EXPECT_NE(renderPage(store.view(), "/", "", {}).Body.find("Nothing received yet."), std::string::npos);
}

TEST(ConsoleStoreTest, ForgetsTheOldestBeyondItsBound) {
  // Only the count limit matters here. Of five requests the first two are dropped, which leaves
  // Seq 3, 4 and 5.
  ConsoleStore store({.MaxRequests = 3});
  for (int i = 0; i < 5; i++) store.add(measurements("shop", "boom", i + 1), 1700000000 + i);
  ConsoleStore::View view = store.view();
  ASSERT_EQ(view.Entries.size(), 3u);
  EXPECT_EQ(view.Forgotten, 2u);
  EXPECT_EQ(view.Generation, 5u);
  EXPECT_EQ(view.Entries.front()->Seq, 3u);
  EXPECT_EQ(view.Entries.back()->Interval, 5u) << "intervals keep their numbers";
}

TEST(ConsoleServerTest, AnswersLoopbackNamesOnlyWithProtectiveHeaders) {
  // Each case gives the Host header, the listening address, the port and the expected answer. The
  // last has a foreign name accepted, because the check applies only when the console listens on
  // loopback.
  const std::tuple<const char*, const char*, int, bool> cases[] = {
      {"127.0.0.1:8000", "127.0.0.1", 8000, true},
      {"localhost:8000", "127.0.0.1", 8000, true},
      {"LOCALHOST:8000", "127.0.0.1", 8000, true},
      {"[::1]:8000", "127.0.0.1", 8000, true},
      {"127.0.0.2:8000", "127.0.0.1", 8000, true},
      {"127.0.0.1:8001", "127.0.0.1", 8000, false},
      {"127.0.0.1", "127.0.0.1", 8000, false},
      {"evil.example:8000", "127.0.0.1", 8000, false},
      {"127.0.0.1.evil.example:8000", "127.0.0.1", 8000, false},
      {"", "127.0.0.1", 8000, false},
      {"evil.example:8000", "0.0.0.0", 8000, true},
  };
  for (const auto& [host, address, port, allowed] : cases) {
    EXPECT_EQ(hostAllowed(host, address, port), allowed) << host << " for " << address;
  }

  ConsoleStore store;
  store.add(measurements("shop", "boom", 10), 1700000000);
  // Port 0 picks a free port, so parallel runs do not collide. The server holds a reference to the
  // store and is declared after it, so it stops before the store is destroyed.
  ConsoleServer server(store, {"127.0.0.1", 0, "https://127.0.0.1:1"});
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(res->body.find("data-service=\"shop\""), std::string::npos);
  auto download = client.Get("/raw/1.json");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"gloamery-request-1.json\"");
  // The connection goes to loopback and the port in the header is right, so the foreign name alone
  // causes the refusal.
  auto rebound = client.Get("/", {{"Host", "evil.example:" + std::to_string(server.port())}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  // The service name is on the normal page, so its absence shows that the refusal was sent without
  // rendering the store.
  EXPECT_EQ(rebound->body.find("shop"), std::string::npos);
}

}  // namespace
}  // namespace gl::console
