// End to end: PHP errors, slow queries and outgoing calls of traces reach
// the fake backend as error aggregates, "sql" downstream times and
// "[external]" services. One hand-written trace is checked field by field;
// a generated stream of a few hundred traces is checked against a count
// made here from the payloads themselves.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "fake_backend.h"
#include "tracegen.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const char* kBinary = GLOAMERYD_BINARY;
const std::string kKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";
const std::string kLockedKey = "glmAlockdownkLm2Nx7PbVd4Wc1b2c3d";
constexpr std::string_view kMultipartPath = "/api/performance/multipart";

// Everything collected, for both keys; lockdown for the second.
std::string configAnswer() {
  const std::string settings =
      R"("realtime":true,"errors":true,"tx_details":true,"deprecation_tracking":true,)"
      R"("external_http_request_monitoring":true,"external_http_request_details":true,"min_sql_long_query_time_ms":0)";
  return R"({"ok":true,"rev":3,"config":{")" + kKey + R"(":{)" + settings + R"(},")" + kLockedKey + R"(":{)" +
         settings + R"(,"lockdown":true}}})";
}

std::string warmUp(const std::string& key) {
  return R"({"type":"t2","payload":[{"s":"1","t":"2","ts":0,"d":1000,"n":"php","a":{"gl.key":")" + key +
         R"(","gl.s":"warmup","gl.web":"1","gl.tx":"/warm"}}]})";
}

// A checkout that fails: an exception with credentials in its message, a
// slow query with a customer's e-mail address, an outgoing payment call.
std::string failingCheckout(const std::string& key) {
  return R"({"type":"t2","payload":[
    {"s":"r","t":"t1","ts":0,"d":3000000,"n":"php","l":0,"data":{"a":{"ct":1,"wt":1},"b":{"ct":1,"wt":1}},
     "a":{"gl.key":")" + key + R"(","gl.s":"shop","gl.web":"1","gl.tx":"/checkout","mode":"2",
          "http.url":"/checkout?email=jane@example.com","http.method":"POST","http.status":"500",
          "email":"jane@example.com","cookie":"sid=abc"}},
    {"s":"e","t":"t1","ts":10,"d":0,"n":"php.error","l":0,
     "a":{"error.type":"RuntimeException","error.level":"1","error.file":"/srv/shop/src/Payment.php","error.line":"41",
          "error.msg":"Payment failed at https://shop:s3cr3t@pay.example/v1/charges",
          "error.trace":"#0 /srv/shop/src/Checkout.php(17): App\\Payment->charge(Object(App\\Order))\n#1 {main}"}},
    {"s":"q","t":"t1","ts":20,"d":2500000,"n":"pdo","l":0,
     "stack":[{"function":"find","class":"App\\Customers","file":"/srv/shop/src/Customers.php","line":9}],
     "a":{"pdo.stmt":"SELECT id, email FROM customers WHERE email = 'jane@example.com'","pdo.driver":"mysql",
          "sql.slow":"1"}},
    {"s":"h","t":"t1","ts":30,"d":120000,"n":"http","l":0,
     "a":{"http.url":"https://payment.example:8443/v1/charges?token=abc","http.method":"POST","http.status":"502"}}
  ]})";
}

// The members of an object (none when `e` is no object), held by name for
// iteration.
simdjson::dom::object members(simdjson::dom::element e) {
  simdjson::dom::object o;
  if (e.get(o)) return {};
  return o;
}

class ErrorsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = gl::testing::makeTempDir("gl-e2e-errors");
    socket_ = dir_ + "/gloameryd.sock";
    backend_.setReply(std::string(kMultipartPath), {.status = 200, .body = configAnswer()});
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::unique_ptr<DaemonProcess> start() {
    auto d = std::make_unique<DaemonProcess>(
        kBinary, std::vector<std::string>{"-address", socket_, "-server", backend_.url(), "-server-cert",
                                          backend_.certFile(), "-hostname", "e2e-host", "-debug"});
    EXPECT_TRUE(waitForSocket(socket_, 10s)) << d->stderrText();
    return d;
  }

  // Sends the warm-up measurements; the first one is submitted at once and
  // the answer configures both keys.
  void configure(DaemonProcess& d) {
    sendUnix(socket_, warmUp(kKey));
    sendUnix(socket_, warmUp(kLockedKey));
    ASSERT_TRUE(d.waitForLog("Updating configuration", 15s)) << d.stderrText();
  }

  // Waits until the log has `n` lines with any of `needles`.
  static bool waitForLines(DaemonProcess& d, std::vector<std::string> needles, size_t n) {
    for (int i = 0; i < 1500; ++i) {
      std::string log = d.stderrText();
      size_t found = 0;
      for (const auto& needle : needles) {
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++found;
      }
      if (found >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void stop(DaemonProcess& d) {
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(15s), 0) << d.stderrText();
  }

  // The decoded parts of a key in every measurements request but the first
  // (the warm-up).
  std::vector<std::string> parts(const std::string& key) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& r : backend_.requests()) {
      if (r.path != kMultipartPath) continue;
      if (std::exchange(first, false)) continue;
      const auto* part = r.part(key);
      if (part && part->decoded) out.push_back(*part->decoded);
    }
    return out;
  }

  gl::testing::FakeBackend backend_;
  std::string dir_, socket_;
};

// The profile-handling lines of the monitor, one per trace.
const std::vector<std::string> kProfileLines = {"summarize log profile", "discarded log profile",
                                                "accepted log profile"};

TEST_F(ErrorsE2E, ExceptionSlowQueryAndOutgoingCall) {
  auto d = start();
  configure(*d);
  sendUnix(socket_, failingCheckout(kKey));
  sendUnix(socket_, failingCheckout(kLockedKey));
  ASSERT_TRUE(waitForLines(*d, kProfileLines, 2)) << d->stderrText();
  // Under lockdown slow queries are not collected.
  ASSERT_TRUE(waitForLines(*d, {"accepted error [level: "}, 3)) << d->stderrText();
  ASSERT_TRUE(waitForLines(*d, {"Discard slowsql when SQL Details are not activated."}, 1)) << d->stderrText();
  ASSERT_TRUE(waitForLines(*d, {"Accepted measurement for"}, 4)) << d->stderrText();
  stop(*d);

  std::vector<std::string> got = parts(kKey);
  ASSERT_FALSE(got.empty()) << d->stderrText();
  const std::string& text = got.back();
  for (std::string secret : {"jane@example.com", "s3cr3t", "sid=abc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(text).value();
  simdjson::dom::element app = doc[kKey];

  std::map<std::string, simdjson::dom::element> byLevel;
  for (auto [fingerprint, agg] : members(app["errors"])) {
    std::string level(agg["error"]["level"].get_string().value());
    byLevel[level] = agg;
    EXPECT_EQ(std::string_view(agg["error"]["fingerprint"].get_string().value()), fingerprint);
    EXPECT_EQ(fingerprint.size(), 34u);
    EXPECT_TRUE(fingerprint.starts_with("1_"));
    EXPECT_EQ(agg["num"].get_int64().value(), 1);
    EXPECT_EQ(agg["ops"]["/checkout"].get_int64().value(), 1);
    EXPECT_EQ(std::string_view(agg["service"].get_string().value()), "shop");
  }
  ASSERT_EQ(byLevel.size(), 2u) << text;
  simdjson::dom::element exception = byLevel.at("error")["error"];
  EXPECT_EQ(std::string_view(exception["type"].get_string().value()), "RuntimeException");
  EXPECT_EQ(std::string_view(exception["message"].get_string().value()),
            "Payment failed at https://[redacted]@pay.example/v1/charges");
  EXPECT_EQ(std::string_view(exception["source"].get_string().value()), "/srv/shop/src/Payment.php:41");
  EXPECT_EQ(exception["trace"].get_array().value().size(), 2u);
  EXPECT_EQ(std::string_view(exception["annotations"]["http.url"].get_string().value()), "/checkout");
  // The configured host name (with the host's platform mark, if any).
  EXPECT_TRUE(std::string_view(exception["annotations"]["server.host"].get_string().value()).starts_with("e2e-host"));
  EXPECT_TRUE(exception["annotations"]["email"].error());
  simdjson::dom::element slow = byLevel.at("slowsql")["error"];
  EXPECT_EQ(std::string_view(slow["type"].get_string().value()), "SELECT customers");
  EXPECT_EQ(std::string_view(slow["message"].get_string().value()), "SELECT id, email FROM customers WHERE email = ?");
  EXPECT_EQ(std::string_view(slow["annotations"]["duration"].get_string().value()), "2500000");

  simdjson::dom::element shop = app["services"]["shop"];
  EXPECT_EQ(shop["errors"].get_int64().value(), 1);
  EXPECT_EQ(shop["errorTypes"]["RuntimeException"].get_int64().value(), 1);
  EXPECT_EQ(shop["downstream"]["sql"]["requests"].get_int64().value(), 1);
  EXPECT_EQ(shop["downstream"]["http"]["requests"].get_int64().value(), 1);
  simdjson::dom::element external = app["services"]["shop[external]"];
  EXPECT_EQ(external["requests"].get_int64().value(), 1);
  EXPECT_EQ(external["errors"].get_int64().value(), 1);
  EXPECT_EQ(external["operations"]["payment.example:8443"]["requests"].get_int64().value(), 1);

  // Under lockdown the message is replaced and only six annotations stay.
  std::vector<std::string> locked = parts(kLockedKey);
  ASSERT_FALSE(locked.empty());
  simdjson::dom::parser lockedParser;
  simdjson::dom::element lockedApp = lockedParser.parse(locked.back()).value()[kLockedKey];
  size_t lockedErrors = 0;
  for (auto [fingerprint, agg] : members(lockedApp["errors"])) {
    ++lockedErrors;
    EXPECT_EQ(std::string_view(agg["error"]["message"].get_string().value()), "[Filtered out due to Privacy Lockdown]");
    for (auto [name, value] : members(agg["error"]["annotations"])) {
      EXPECT_TRUE(name == "http.url" || name == "http.host" || name == "php.script" || name == "http.method" ||
                  name == "http.status" || name == "php.exit_status")
          << name;
    }
  }
  EXPECT_EQ(lockedErrors, 1u) << locked.back();
}

// ---- the generated stream and its independent count ----

// The counts slot of a value in a histogram of 2 significant figures with
// lowest value 1 (256 sub-buckets, half count 128).
size_t slotOf(int64_t v) {
  int bits = 64 - __builtin_clzll(static_cast<uint64_t>(v) | 255);
  int bucket = bits - 8;
  return static_cast<size_t>((bucket + 1) * 128 + (v >> bucket) - 128);
}

using Counts = std::map<size_t, int64_t>;  // slot -> count, no zeros

// The run-length "v" of a histogram snapshot added to `into`.
void addRunLength(simdjson::dom::element snapshot, Counts& into) {
  simdjson::dom::array values;
  if (snapshot["v"].get(values)) return;
  size_t slot = 0;
  for (int64_t v : values) {
    if (v < 0) {
      slot += static_cast<size_t>(-v);
    } else {
      into[slot++] += v;
    }
  }
}

struct Tally {
  int64_t requests = 0, errors = 0;
  std::map<std::string, int64_t> errorTypes;
};

struct Expected {
  std::map<std::string, Tally> services;                         // service
  std::map<std::pair<std::string, std::string>, Tally> txs;      // service, transaction
  std::map<std::string, Counts> sqlDownstream;                   // service
  std::map<std::pair<std::string, std::string>, Tally> external;  // "<service>[external]", operation
  std::map<std::string, int64_t> errorOccurrences;               // transaction, PHP errors only
  int64_t errorSpans = 0, slowQueries = 0, outgoingCalls = 0;
};

// A string member, or "" when it is missing.
std::string text(simdjson::simdjson_result<simdjson::dom::element> e) {
  std::string_view s;
  return e.get(s) ? std::string() : std::string(s);
}

// Host and port of an outgoing call's URL as the operation names it.
std::string operationOf(const std::string& url) {
  size_t start = url.find("://") + 3;
  std::string host = url.substr(start, url.find_first_of("/?", start) - start);
  for (const char* port : {":80", ":443"}) {
    if (host.ends_with(port)) host.resize(host.size() - std::string_view(port).size());
  }
  return host;
}

// What the daemon should count for one generated payload.
void countTrace(const std::string& payload, Expected& x) {
  simdjson::dom::parser parser;
  simdjson::dom::array spans = parser.parse(payload).get_array().value();
  simdjson::dom::element root = spans.at(0).value();
  std::string service = text(root["a"]["gl.s"]), tx = text(root["a"]["gl.tx"]);
  int64_t status = std::stoll(text(root["a"]["http.status"]));
  int64_t sql = std::stoll(text(root["a"]["m.rdbms"]));  // a layer time of the "sql" category
  bool failed = status > 499;
  std::string errorType;
  for (simdjson::dom::element span : spans) {
    std::string name = text(span["n"]);
    uint64_t d = span["d"].get_uint64().value();
    simdjson::dom::element batch;
    if (!span["b"].get(batch)) d = batch["d"].get_uint64().value();
    if (name == "pdo" || name == "mysqli") {
      sql += static_cast<int64_t>(d);
      if (!text(span["a"]["sql.slow"]).empty()) ++x.slowQueries;
    } else if (name == "http") {
      ++x.outgoingCalls;
      Tally& t = x.external[{service + "[external]", operationOf(text(span["a"]["http.url"]))}];
      ++t.requests;
      if (std::stoll(text(span["a"]["http.status"])) > 499) ++t.errors;
    } else if (name == "php.error") {
      ++x.errorSpans;
      uint64_t ec = 0;
      if (span["ec"].get(ec)) ec = 0;
      x.errorOccurrences[tx] += ec > 1 ? static_cast<int64_t>(ec) : 1;
      if (text(span["a"]["error.level"]) == "1") {
        failed = true;
        errorType = text(span["a"]["error.type"]);
      }
    }
  }
  for (Tally* t : {&x.services[service], &x.txs[{service, tx}]}) {
    ++t->requests;
    if (failed) ++t->errors;
  }
  if (failed && !errorType.empty()) ++x.services[service].errorTypes[errorType];
  ++x.sqlDownstream[service][slotOf((sql + 500) / 1000)];
}

TEST_F(ErrorsE2E, GeneratedStreamMatchesAnIndependentCount) {
  const std::array<std::string, 2> services = {"shop", "api"};
  const std::array<std::string, 3> transactions = {"App\\Controller\\Cart::show", "App\\Controller\\Checkout::pay",
                                                   "/api/products"};
  std::vector<std::string> payloads;
  Expected want;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    tracegen::Options o;
    o.Seed = seed;
    o.Spans = 12 + static_cast<int>(seed % 30);
    o.ApiKey = kKey;
    o.Service = services[seed % services.size()];
    o.Transaction = transactions[seed % transactions.size()];
    o.Errors = true;
    payloads.push_back(tracegen::realisticTrace(o));
    countTrace(payloads.back(), want);
  }
  ASSERT_GT(want.errorSpans, 30);
  ASSERT_GT(want.slowQueries, 10);
  ASSERT_GT(want.outgoingCalls, 30);

  auto d = start();
  configure(*d);
  for (const auto& p : payloads) sendUnix(socket_, tracegen::envelope(p));
  ASSERT_TRUE(waitForLines(*d, kProfileLines, payloads.size())) << d->stderrText().substr(0, 4000);
  ASSERT_TRUE(waitForLines(*d, {"accepted error [level: "}, static_cast<size_t>(want.errorSpans + want.slowQueries)));
  ASSERT_TRUE(waitForLines(*d, {"Accepted measurement for"}, static_cast<size_t>(want.outgoingCalls + 2)));
  stop(*d);

  // The sums over every payload after the warm-up (a tick may have cut the
  // stream into intervals).
  Expected got;
  std::vector<std::string> texts = parts(kKey);
  ASSERT_FALSE(texts.empty());
  simdjson::dom::parser parser;
  for (const std::string& t : texts) {
    simdjson::dom::element app = parser.parse(t).value()[kKey];
    for (auto [name, s] : members(app["services"])) {
      std::string service(name);
      if (service == "__default" || service == "warmup") continue;
      bool external = service.ends_with("[external]");
      if (!external) {
        Tally& st = got.services[service];
        st.requests += s["requests"].get_int64().value();
        st.errors += s["errors"].get_int64().value();
        for (auto [type, n] : members(s["errorTypes"])) st.errorTypes[std::string(type)] += n.get_int64().value();
        simdjson::dom::element sql;
        if (!s["downstream"]["sql"].get(sql)) addRunLength(sql["histogram"], got.sqlDownstream[service]);
      }
      for (auto [tx, o] : members(s["operations"])) {
        Tally& t = external ? got.external[{service, std::string(tx)}] : got.txs[{service, std::string(tx)}];
        t.requests += o["requests"].get_int64().value();
        t.errors += o["errors"].get_int64().value();
      }
    }
    for (auto [fingerprint, agg] : members(app["errors"])) {
      if (text(agg["error"]["level"]) == "slowsql") continue;  // at most five per payload are sent
      for (auto [tx, n] : members(agg["ops"])) got.errorOccurrences[std::string(tx)] += n.get_int64().value();
    }
  }

  auto tallies = [](const auto& m) {
    std::map<std::string, std::string> out;
    for (const auto& [key, t] : m) {
      std::string name;
      if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::string>) {
        name = key;
      } else {
        name = key.first + " " + key.second;
      }
      std::string v = std::to_string(t.requests) + " requests, " + std::to_string(t.errors) + " errors";
      for (const auto& [type, n] : t.errorTypes) v += ", " + type + " " + std::to_string(n);
      out[name] = v;
    }
    return out;
  };
  EXPECT_EQ(tallies(got.services), tallies(want.services));
  EXPECT_EQ(tallies(got.txs), tallies(want.txs));
  EXPECT_EQ(tallies(got.external), tallies(want.external));
  EXPECT_EQ(got.sqlDownstream, want.sqlDownstream);
  EXPECT_EQ(got.errorOccurrences, want.errorOccurrences);
}

}  // namespace
}  // namespace gl::e2e
