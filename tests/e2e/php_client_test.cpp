// End to end with the real PHP interpreter: tools/php-client under php-cli
// talks to the real gloameryd, which submits to the fake backend; and
// scripts/run, the README's main command, run as a newcomer would.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "daemon_process.h"
#include "fake_backend.h"

namespace gl::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSourceDir = GL_SOURCE_DIR;
const std::string kKey = "glmPhpClientE2E0000000000a1b2c3d4";

bool havePhp() { return access("/usr/bin/php", X_OK) == 0; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The machine identifier the daemon reads, when the host has one.
bool hostHasMachineIdentifier() {
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = readFile(f);
    if (id.find_first_not_of(" \t\r\n") != std::string::npos) return true;
  }
  return false;
}

TEST(PhpClientE2E, RuntimeDescriptionsAndTracesReachTheBackend) {
  if (!havePhp()) GTEST_SKIP() << "php-cli is not installed (scripts/setup installs it)";
  gl::testing::FakeBackend backend;
  std::string dir = gl::testing::makeTempDir("gl-e2e-php");
  std::string socket = dir + "/gloameryd.sock";
  DaemonProcess daemon(GLOAMERYD_BINARY, {"-address", socket, "-server", backend.url(), "-server-cert",
                                          backend.certFile(), "-hostname", "php-host"});
  ASSERT_TRUE(waitForSocket(socket, 10s)) << daemon.stderrText();

  DaemonProcess client("/usr/bin/php", {"-d", "opcache.enable_cli=1", kSourceDir + "/tools/php-client/client.php",
                                        "--address", socket, "--api-key", kKey, "--requests", "80", "--rate",
                                        "400", "--phpinfo-every", "20"});
  ASSERT_EQ(client.wait(60s), 0) << client.stderrText() << client.stdoutText();
  EXPECT_NE(client.stdoutText().find("php-client: 80 requests"), std::string::npos) << client.stdoutText();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(15s), 0) << daemon.stderrText();

  // Process groups travel with every interval in which the service was seen;
  // the last such interval is read (a slow machine may submit the requests
  // before the shutdown flush, which then carries few of them or none).
  auto requests = backend.requests();
  auto intervalOf = [&](const gl::testing::RecordedRequest& r, simdjson::dom::parser& parser,
                        simdjson::dom::element& interval) {
    const auto* p = r.path == "/api/performance/multipart" ? r.part(kKey) : nullptr;
    return p && p->decoded && parser.parse(*p->decoded).get(interval) == simdjson::SUCCESS;
  };
  const gl::testing::RecordedRequest* flushed = nullptr;
  for (const auto& r : requests) {
    simdjson::dom::parser parser;
    simdjson::dom::element interval;
    if (intervalOf(r, parser, interval) && interval[kKey]["services"]["shop"]["process_group"].error() == simdjson::SUCCESS)
      flushed = &r;
  }
  ASSERT_TRUE(flushed) << daemon.stderrText();
  const auto* part = flushed->part(kKey);
  simdjson::dom::parser parser;
  simdjson::dom::element interval;
  ASSERT_EQ(parser.parse(*part->decoded).get(interval), simdjson::SUCCESS);
  simdjson::dom::element shop = interval[kKey]["services"]["shop"];
  std::string_view primary;
  ASSERT_EQ(shop["process_group"]["process_group"]["identifier"].get(primary), simdjson::SUCCESS) << *part->decoded;
  EXPECT_TRUE(std::regex_match(std::string(primary), std::regex(R"(fpm-fcgi_\d+\.\d+_www)"))) << primary;
  simdjson::dom::object groups;
  ASSERT_EQ(shop["process_groups"].get(groups), simdjson::SUCCESS);
  EXPECT_EQ(groups.size(), 1u) << "descriptions and traces of the pool share one group";
  std::string_view described;
  EXPECT_EQ(shop["process_group"]["phpinfo"]["sapi"].get(described), simdjson::SUCCESS);
  EXPECT_EQ(described, "fpm-fcgi");
  // Observations arrive with whichever interval the description that caused
  // them fell into; one check of the primary group gives them all at once.
  size_t webObservations = 0;
  bool cliObserved = false;
  for (const auto& r : requests) {
    simdjson::dom::parser p;
    simdjson::dom::element i;
    simdjson::dom::array web, cli;
    if (!intervalOf(r, p, i)) continue;
    if (i[kKey]["services"]["shop"]["observations"].get(web) == simdjson::SUCCESS)
      webObservations = std::max(webObservations, web.size());
    if (i[kKey]["services"]["shop:cli"]["observations"].get(cli) == simdjson::SUCCESS) cliObserved = true;
  }
  EXPECT_GE(webObservations, 10u) << "the primary group's description was checked";
  EXPECT_TRUE(cliObserved) << "no interval carried observations of shop:cli";

  simdjson::dom::parser metaParser;
  simdjson::dom::element meta;
  ASSERT_EQ(metaParser.parse(flushed->part("metadata")->content).get(meta), simdjson::SUCCESS);
  std::string_view server, hostType, mid, webSapi, cliSapi, php;
  ASSERT_EQ(meta["server"].get(server), simdjson::SUCCESS);
  EXPECT_TRUE(server.starts_with("php-host")) << server;
  ASSERT_EQ(meta["debug"]["host_type"].get(hostType), simdjson::SUCCESS);
  EXPECT_FALSE(hostType.empty());
  ASSERT_EQ(meta["debug"]["mid"].get(mid), simdjson::SUCCESS);
  if (hostHasMachineIdentifier()) {
    EXPECT_TRUE(std::regex_match(std::string(mid), std::regex("[0-9a-f]{64}"))) << mid;
  } else {
    EXPECT_EQ(mid, "");
  }
  EXPECT_EQ(meta["debug"]["phpinfo"]["web"]["sapi"].get(webSapi), simdjson::SUCCESS);
  EXPECT_EQ(meta["debug"]["phpinfo"]["cli"]["sapi"].get(cliSapi), simdjson::SUCCESS);
  EXPECT_EQ(webSapi, "fpm-fcgi");
  EXPECT_EQ(cliSapi, "cli");
  EXPECT_EQ(meta["debug"]["phpinfo"]["web"]["extensions"]["php"].get(php), simdjson::SUCCESS);
  EXPECT_FALSE(php.empty());
  std::system(("rm -rf " + dir).c_str());
}

TEST(RunScriptE2E, ShowsTheIntervalsAndStopsEverythingOnCtrlC) {
  if (!havePhp()) GTEST_SKIP() << "php-cli is not installed (scripts/setup installs it)";
  std::string preset = GL_PRESET;
  if (kSourceDir + "/build/" + preset != GL_BINARY_DIR) GTEST_SKIP() << "not a preset build directory";
  std::string rundir = gl::testing::makeTempDir("gl-e2e-run");
  const char* home = std::getenv("HOME");
  DaemonProcess run("/bin/bash",
                    {kSourceDir + "/scripts/run", "--preset", preset, "--run-dir", rundir, "--interval", "5",
                     "--rate", "50", "--", "-debug"},
                    {std::string("HOME=") + (home ? home : "/root")});
  // Whatever way the test ends, the script stops its parts (TERM), and
  // anything left of them is stopped by its id.
  struct Cleanup {
    DaemonProcess& run;
    std::string rundir;
    ~Cleanup() {
      if (run.running()) {
        run.signal(SIGTERM);
        run.wait(30s);
      }
      for (const auto& p : processesMentioning(rundir)) ::kill(std::stoi(p), SIGTERM);
      std::system(("rm -rf " + rundir).c_str());
    }
  } cleanup{run, rundir};
  auto waitFor = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      if (!run.running()) return done();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // The first interval with requests comes 10 to 59 s after start; a
  // sanitizer build on a busy machine needs well over a minute for it.
  ASSERT_TRUE(waitFor([&] { return run.stdoutText().find("== interval 1,") != std::string::npos; }, 150s))
      << run.stderrText() << run.stdoutText();
  EXPECT_NE(run.stderrText().find("socket          " + rundir + "/gloameryd.sock"), std::string::npos)
      << run.stderrText();
  EXPECT_NE(run.stdoutText().find("    service shop: "), std::string::npos) << run.stdoutText();
  // The demo's backend keeps traces: uploads show within the first two
  // intervals (the first trace goes up at once, before the configuration
  // arrives; sampled ones follow the second interval).
  const std::string upload = " uploaded ";
  ASSERT_TRUE(waitFor([&] { return run.stdoutText().find(upload) != std::string::npos; }, 150s))
      << run.stdoutText();
  {
    const std::string out = run.stdoutText();
    const size_t third = out.find("== interval 3,");
    EXPECT_LT(out.find(upload), third) << out;
    EXPECT_NE(out.find("traces uploaded since start)"), std::string::npos) << out;
  }
  // Once the primary group's description has been checked, Ctrl-C: the
  // daemon's last interval shows its observations.
  ASSERT_TRUE(waitFor(
      [&] { return readFile(rundir + "/gloameryd.log").find("Recording observation change") != std::string::npos; },
      30s))
      << readFile(rundir + "/gloameryd.log");
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(30s), 130) << run.stderrText();
  std::string out = run.stdoutText();
  EXPECT_NE(out.find("      primary process group fpm-fcgi_"), std::string::npos) << out;
  EXPECT_NE(out.find(" traced requests since the daemon started)"), std::string::npos) << out;
  EXPECT_EQ(readFile(rundir + "/gloameryd.log").find("API_KEY_TO_LONG"), std::string::npos)
      << "the demo's key has the real form";
  const std::string requests = readFile(rundir + "/backend-requests.log");
  EXPECT_NE(requests.find("POST /api/performance/multipart ("), std::string::npos);
  EXPECT_EQ(requests.find(" (0 bytes)\n"), std::string::npos) << "every request logged had a body";
  EXPECT_NE(out.find("      observations: php_current="), std::string::npos) << out;
  EXPECT_NE(run.stderrText().find("stopped; logs are in " + rundir), std::string::npos) << run.stderrText();
  EXPECT_EQ(processesMentioning(rundir), std::vector<std::string>{}) << "nothing is left running";
  EXPECT_NE(readFile(rundir + "/php-client.log").find("php-client: "), std::string::npos);
}

}  // namespace
}  // namespace gl::e2e
