// End to end through a browser: scripts/run's pieces (the local backend
// with its console, the real gloameryd, the PHP client under php-cli) run
// as scripts/run starts them, and headless Chromium opens the console. The
// page must show what the daemon sent: the client's services with their
// request counts and p95 as the payload decoder reads them from the
// request itself (the console's download of it), a drawn histogram, a
// trace's waterfall with every span, and the client's errors. A screenshot
// of each page goes to build/<preset>/test-output/ConsoleE2E/.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <simdjson.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "daemon_process.h"
#include "fake_backend.h"
#include "payload_decoder.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSourceDir = GL_SOURCE_DIR;
const std::string kKey = "glmConsoleE2E00000000000000a1b2c3";
const char* kChromium = "/usr/bin/chromium";

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string lineAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

// Headless Chromium as the console's reader would run it, each call with a
// profile of its own.
class Browser {
 public:
  explicit Browser(std::string dir) : dir_(std::move(dir)) {}

  // The page's document after it loaded; a screenshot of it into `png`.
  std::string open(const std::string& url, const std::string& png, int height) {
    DaemonProcess chromium(kChromium,
                           flags({"--hide-scrollbars", "--window-size=1400," + std::to_string(height),
                                  "--screenshot=" + png, "--dump-dom", url}),
                           {"HOME=" + dir_});
    EXPECT_EQ(chromium.wait(120s), 0) << url << ": " << chromium.stderrText();
    struct stat st {};
    EXPECT_TRUE(::stat(png.c_str(), &st) == 0 && st.st_size > 0) << png;
    return chromium.stdoutText();
  }

 private:
  std::vector<std::string> flags(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir_ + "/profile-" + std::to_string(++runs_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string dir_;
  int runs_ = 0;
};

// The text of the element that carries `marker` (an attribute written
// into its start tag), tags inside it removed.
std::string textAfter(const std::string& html, size_t from, const std::string& marker) {
  size_t at = html.find(marker, from);
  if (at == std::string::npos) return "(missing " + marker + ")";
  size_t start = html.find('>', at) + 1;
  size_t end = html.find('<', start);
  return html.substr(start, end - start);
}

std::string digits(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// One request as the console offers it for download, read by the payload
// decoder: the request rebuilt from the download's decoded parts.
struct Downloaded {
  int Seq = 0;
  int64_t Interval = 0;
  std::string Path;
  payload::Decoded Content;
};

std::optional<Downloaded> download(httplib::Client& console, int seq) {
  auto res = console.Get("/raw/" + std::to_string(seq) + ".json");
  if (!res || res->status != 200) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element raw;
  EXPECT_EQ(parser.parse(res->body).get(raw), simdjson::SUCCESS) << res->body.substr(0, 500);
  Downloaded out;
  out.Seq = seq;
  std::string_view path;
  EXPECT_EQ(raw["path"].get(path), simdjson::SUCCESS);
  out.Path = std::string(path);
  EXPECT_EQ(raw["interval"].get(out.Interval), simdjson::SUCCESS);
  payload::Request req;
  req.path = out.Path;
  simdjson::dom::array parts;
  if (raw["parts"].get(parts) == simdjson::SUCCESS) {
    for (simdjson::dom::element p : parts) {
      std::string_view name;
      EXPECT_EQ(p["name"].get(name), simdjson::SUCCESS);
      std::string json = simdjson::minify(p["content"].value_unsafe());
      if (name == "metadata") {
        req.parts.push_back({std::string(name), json, std::nullopt});
      } else {
        req.parts.push_back({std::string(name), "", json});
      }
    }
  }
  simdjson::dom::element body;
  if (raw["body"].get(body) == simdjson::SUCCESS && !body.is_null()) req.decodedBody = simdjson::minify(body);
  out.Content = payload::decode(req);
  return out;
}

TEST(ConsoleE2E, TheBrowserShowsWhatTheDaemonSent) {
#ifndef GL_LOCAL_BACKEND_BINARY
  GTEST_SKIP() << "the tools are not built";
#else
  if (access("/usr/bin/php", X_OK) != 0) GTEST_SKIP() << "php-cli is not installed (scripts/setup installs it)";
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  std::string dir = gl::testing::makeTempDir("gl-e2e-console");
  std::string output = std::string(GL_BINARY_DIR) + "/test-output/ConsoleE2E";
  std::filesystem::create_directories(output);

  // The answer keeps traces (with their spans) and collects errors.
  std::string reply = dir + "/reply.json";
  std::ofstream(reply) << R"({"ok":true,"rev":1,"config":{")" << kKey
                       << R"(":{"realtime":true,"tx_details":true,"errors":true,"num_keep_traces":5,)"
                          R"("num_max_spans":1510,"traces_batch":25}}})";
  DaemonProcess backend(GL_LOCAL_BACKEND_BINARY, {"--summary", "--reply", reply});
  ASSERT_TRUE(waitUntil([&] { return backend.stdoutText().find("server certificate: ") != std::string::npos; }, 30s))
      << backend.stdoutText() << backend.stderrText();
  std::string out = backend.stdoutText();
  EXPECT_EQ(out.rfind("console: http://127.0.0.1:", 0), 0u) << "the console's address comes first: " << out;
  std::string consoleUrl = lineAfter(out, "console: ");
  std::string backendUrl = lineAfter(out, "listening on ");
  std::string cert = lineAfter(out, "server certificate: ");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(consoleUrl, port, std::regex(R"(:(\d+)/$)"))) << consoleUrl;

  std::string socket = dir + "/gloameryd.sock";
  DaemonProcess daemon(GLOAMERYD_BINARY, {"-address", socket, "-server", backendUrl, "-server-cert", cert,
                                          "-hostname", "console-host"});
  ASSERT_TRUE(waitForSocket(socket, 10s)) << daemon.stderrText();
  httplib::Client console("127.0.0.1", std::stoi(port[1]));
  auto runClient = [&](const char* requests, const char* seed) {
    DaemonProcess client("/usr/bin/php", {"-d", "opcache.enable_cli=1", kSourceDir + "/tools/php-client/client.php",
                                          "--address", socket, "--api-key", kKey, "--requests", requests, "--rate",
                                          "200", "--seed", seed});
    EXPECT_EQ(client.wait(60s), 0) << client.stderrText() << client.stdoutText();
  };
  // The first request makes the daemon submit at once, and the answer
  // configures the application; the requests after it are then collected
  // as configured (errors and kept traces included).
  runClient("2", "1");
  ASSERT_TRUE(waitUntil(
      [&] {
        auto res = console.Get("/api/status");
        return res && res->body.find("\"intervals\":0") == std::string::npos;
      },
      60s));
  runClient("120", "3");
  // The daemon answers every request it was sent before it ends: after its
  // exit the backend holds every interval and trace it submitted.
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), 0) << daemon.stderrText();

  // Every request, as the console offers it for download.
  std::vector<Downloaded> received;
  for (int seq = 1;; seq++) {
    auto d = download(console, seq);
    if (!d) break;
    received.push_back(std::move(*d));
  }
  ASSERT_FALSE(received.empty());
  // The last interval with requests of "shop" is the one compared.
  const Downloaded* compared = nullptr;
  size_t errors = 0;
  std::vector<std::string> fingerprints;
  const payload::Trace* trace = nullptr;
  std::string traceLink;
  for (const auto& d : received) {
    for (const auto& app : d.Content.Applications) {
      for (const auto& e : app.Errors) fingerprints.push_back(e.Fingerprint);
      errors += app.Errors.size();
      for (const auto& s : app.Services) {
        if (s.Name == "shop" && s.Requests > 0) compared = &d;
      }
    }
    for (size_t i = 0; i < d.Content.Traces.size() && !trace; i++) {
      if (d.Content.Traces[i].Spans.size() < 3) continue;
      trace = &d.Content.Traces[i];
      traceLink = "traces/" + std::to_string(d.Seq) + "/" + std::to_string(i);
    }
  }
  ASSERT_TRUE(compared) << "no interval with requests of shop";
  EXPECT_GT(errors, 0u) << "the client's warnings and errors were sent";
  ASSERT_TRUE(trace) << "a trace with spans was sent";

  Browser browser(dir);
  // Overview: the compared interval lists every service with requests, with
  // the request counts and p95 of the payload.
  std::string overview = browser.open(consoleUrl, output + "/overview.png", 2000);
  size_t section = overview.find("data-interval=\"" + std::to_string(compared->Interval) + "\"");
  ASSERT_NE(section, std::string::npos) << overview.substr(0, 3000);
  size_t services = 0;
  for (const auto& app : compared->Content.Applications) {
    for (const auto& s : app.Services) {
      if (s.Requests == 0) continue;
      services++;
      size_t row = overview.find("data-service=\"" + s.Name + "\"", section);
      ASSERT_NE(row, std::string::npos) << s.Name;
      EXPECT_EQ(digits(textAfter(overview, row, "data-figure=\"requests\"")), std::to_string(s.Requests)) << s.Name;
      ASSERT_TRUE(s.Times) << s.Name;
      EXPECT_EQ(digits(textAfter(overview, row, "data-figure=\"p95\"")),
                std::to_string(s.Times->valueAtPercentile(95)))
          << s.Name;
    }
  }
  EXPECT_GE(services, 2u) << "the client's web and command-line services";

  // Response times: a histogram drawn with bars.
  std::string times = browser.open(consoleUrl + "response-times?interval=" + std::to_string(compared->Interval),
                                   output + "/response-times.png", 1600);
  std::smatch total;
  ASSERT_TRUE(std::regex_search(times, total, std::regex(R"re(<svg class="chart histogram"[^>]*data-total="(\d+)")re")))
      << times.substr(0, 3000);
  EXPECT_GT(std::stoll(total[1]), 0);
  EXPECT_GT(count(times, "<rect class=\"bar\""), 0u);

  // A trace's waterfall: one bar per span sent, listed among the traces.
  auto traces = console.Get("/traces");
  ASSERT_TRUE(traces);
  EXPECT_NE(traces->body.find("href=\"/" + traceLink + "\""), std::string::npos) << traces->body.substr(0, 3000);
  std::string waterfall = browser.open(consoleUrl + traceLink, output + "/trace.png", 2200);
  EXPECT_NE(waterfall.find("data-chart=\"waterfall\" data-spans=\"" + std::to_string(trace->Spans.size()) + "\""),
            std::string::npos)
      << waterfall.substr(0, 3000);
  EXPECT_EQ(count(waterfall, "<g class=\"span\""), trace->Spans.size());
  EXPECT_EQ(count(waterfall, "<rect class=\"span-bar "), trace->Spans.size());
  EXPECT_NE(waterfall.find(trace->TraceId), std::string::npos);

  // Errors: every aggregate sent, by its fingerprint.
  std::string errorPage = browser.open(consoleUrl + "errors", output + "/errors.png", 1400);
  EXPECT_EQ(count(errorPage, "class=\"error-row "), errors);
  for (const auto& f : fingerprints) {
    EXPECT_NE(errorPage.find("data-fingerprint=\"" + f + "\""), std::string::npos) << f;
  }
  EXPECT_NE(errorPage.find("Undefined array key"), std::string::npos);

  backend.signal(SIGTERM);
  EXPECT_EQ(backend.wait(15s), 0);
  std::filesystem::remove_all(dir);
#endif
}

// scripts/run as a newcomer runs it: the console's address is the first
// line it prints, and the console shows the first interval, which the
// daemon submits right after the client's first request.
TEST(ConsoleE2E, RunScriptPrintsTheConsoleFirstAndItShowsTheFirstInterval) {
  if (access("/usr/bin/php", X_OK) != 0) GTEST_SKIP() << "php-cli is not installed (scripts/setup installs it)";
  std::string preset = GL_PRESET;
  if (kSourceDir + "/build/" + preset != GL_BINARY_DIR) GTEST_SKIP() << "not a preset build directory";
  std::string rundir = gl::testing::makeTempDir("gl-e2e-console-run");
  const char* home = std::getenv("HOME");
  DaemonProcess run("/bin/bash", {kSourceDir + "/scripts/run", "--preset", preset, "--run-dir", rundir},
                    {std::string("HOME=") + (home ? home : "/root")});
  struct Cleanup {
    DaemonProcess& run;
    std::string rundir;
    ~Cleanup() {
      if (run.running()) {
        run.signal(SIGTERM);
        run.wait(30s);
      }
      for (const auto& p : processesMentioning(rundir)) ::kill(std::stoi(p), SIGTERM);
      std::filesystem::remove_all(rundir);
    }
  } cleanup{run, rundir};

  // The build and set-up steps print to standard output; the script's own
  // report goes to standard error and begins with the console.
  ASSERT_TRUE(waitUntil([&] { return run.stderrText().find("gloameryd is running") != std::string::npos; }, 150s))
      << run.stderrText() << run.stdoutText();
  std::smatch console;
  std::string report = run.stderrText();
  ASSERT_TRUE(std::regex_search(report, console, std::regex(R"(^Console: http://127\.0\.0\.1:(\d+)/ )")))
      << report;
  httplib::Client client("127.0.0.1", std::stoi(console[1]));
  // A sanitizer build on a busy machine needs a while for the first request.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto res = client.Get("/");
        return res && res->status == 200 && res->body.find("data-interval=\"1\"") != std::string::npos;
      },
      150s))
      << run.stderrText();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(30s), 130) << run.stderrText();
  EXPECT_EQ(processesMentioning(rundir), std::vector<std::string>{}) << "nothing is left running";
}

}  // namespace
}  // namespace gl::e2e
