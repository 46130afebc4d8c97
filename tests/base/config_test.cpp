/*
 * Checks how startup settings come about: command line options and their defaults, the environment
 * name, the https upgrade and the CPU count under a quota. The command line tests go through
 * declareOptions, which ties the options to a CommandLine, and those that parse arguments then
 * apply the verbosity rules. The remaining tests call small functions directly with made-up
 * inputs, so the results do not depend on the machine or its environment variables.
 */
#include "base/config.h"

#include <map>

#include <gtest/gtest.h>

#include "base/cpus.h"
#include "daemon/startup.h"

namespace gl {
namespace {

// Parses args without a program name and returns the filled settings. The 8 passed to
// declareOptions becomes the default connection pool size.
CommandLine parse(std::vector<std::string> args, Status* result = nullptr) {
  CommandLine cli;
  FlagSet flags("gloameryd");
  declareOptions(flags, cli, 8);
  auto r = flags.parse(args);
  if (result) *result = r ? Status() : Status(Unexpected(r.error()));
  // Must follow the parse, because the final VerbosityLevel is worked out from the debug, dev and
  // verbosity options together.
  applyVerbosity(cli.Settings);
  return cli;
}

TEST(CommandLine, DefaultsOfTheOptionTable) {
  CommandLine cli = parse({});
  const Config& c = cli.Settings;
  EXPECT_EQ(c.ProfilerAddr, "https://ingest.gloamery.io");
  EXPECT_EQ(c.BindAddr, "/var/run/gloamery/gloameryd.sock");
  EXPECT_EQ(c.UDPAddr, "127.0.0.1:8135");
  EXPECT_EQ(c.ProfilerDaemonVersion, "1.9.36");
  EXPECT_EQ(c.ConnectionPoolSize, 8);
  EXPECT_TRUE(c.DisableServerMetrics);
  EXPECT_TRUE(c.RetryOnNetworkFailure);
  EXPECT_TRUE(c.UseConnectionPool);
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.VerbosityLevel, 0);
}

// Options take one dash or two, with the value after an equals sign or as the next argument; a
// boolean may stand alone or be given =false. For verbosity, -debug yields 3 even beside
// -verbosity=1, and -dev yields 4 with or without -debug, without setting Debug itself.
TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const CommandLine&)> check;
  } cases[] = {
      {{"--address=127.0.0.1:9000"}, [](auto& c) { return c.Settings.BindAddr == "127.0.0.1:9000"; }},
      {{"-address", "/tmp/x.sock"}, [](auto& c) { return c.Settings.BindAddr == "/tmp/x.sock"; }},
      {{"-use-connection-pool=false"}, [](auto& c) { return !c.Settings.UseConnectionPool; }},
      {{"--retry-on-network-failure=false"}, [](auto& c) { return !c.Settings.RetryOnNetworkFailure; }},
      {{"-debug", "-verbosity=1"}, [](auto& c) { return c.Settings.VerbosityLevel == 3; }},
      {{"-debug", "-dev"}, [](auto& c) { return c.Settings.VerbosityLevel == 4 && c.Settings.Debug; }},
      {{"-dev"}, [](auto& c) { return c.Settings.VerbosityLevel == 4 && !c.Settings.Debug; }},
      {{"-verbosity", "2"}, [](auto& c) { return c.Settings.VerbosityLevel == 2; }},
      {{"-version"}, [](auto& c) { return c.Version; }},
      {{"-statsd", "127.0.0.1:8125", "-dogstatsd=x:1"},
       [](auto& c) { return c.Statsd == "127.0.0.1:8125" && c.Dogstatsd == "x:1"; }},
      // Options kept for the command line accept any valid value.
      {{"-connection-pool-size=3", "-udp", "1.2.3.4:5", "-disable-server-metrics=false"},
       [](auto& c) { return c.Settings.ConnectionPoolSize == 3 && c.Settings.UDPAddr == "1.2.3.4:5"; }},
  };
  for (const auto& c : cases) {
    Status r;
    CommandLine cli = parse(c.args, &r);
    EXPECT_TRUE(r) << c.args[0] << ": " << (r ? "" : r.error().text());
    EXPECT_TRUE(c.check(cli)) << c.args[0];
  }
}

TEST(CommandLine, UsageListsEveryOptionWithDefaults) {
  CommandLine cli;
  FlagSet flags("gloameryd");
  // A count of 4 here, unlike the 8 in parse(), shows up in the usage text as "(default 4)".
  declareOptions(flags, cli, 4);
  std::string usage = flags.usage();
  for (const char* needle :
       {"  -address string\n    \tSocket or TCP/IP Address to listen to for traces/errors. (default "
        "\"/var/run/gloamery/gloameryd.sock\")",
        "  -retry-on-network-failure\n    \tRetry HTTP requests when network failed (default true)",
        "  -connection-pool-size int\n", "(default 4)", "  -verbosity int\n    \tIncrease Verbosity level\n",
        "  -enable-profiler\n"})
    EXPECT_NE(usage.find(needle), std::string::npos) << needle;
  // The deprecated flag's help ends with a blank and has no default.
  EXPECT_NE(usage.find("handling mechanisms. \n"), std::string::npos);
}

// The option wins over GLOAMERY_ENVIRONMENT, which wins over PLATFORM_BRANCH. In a branch name
// only the first "master" turns into "production", so "master-of-master" becomes
// "production-of-master".
TEST(Environment, FirstRuleThatApplies) {
  const std::string partnerKey = "0123456789abcdef";
  struct Case {
    std::string envOption, partner;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"staging", "", {{"GLOAMERY_ENVIRONMENT", "other"}}, "staging"},
      {"", "", {{"GLOAMERY_ENVIRONMENT", "qa"}, {"PLATFORM_BRANCH", "master"}}, "qa"},
      {"", "", {{"PLATFORM_BRANCH", "master"}}, "production"},
      {"", "", {{"PLATFORM_BRANCH", "feature-master-2"}}, "feature-production-2"},
      {"", "", {{"PLATFORM_BRANCH", "master-of-master"}}, "production-of-master"},
      {"", partnerKey, {{"PLATFORM_BRANCH", "master"}}, "production"},
      {"", "", {{"GLOAMERY_ENVIRONMENT", ""}}, ""},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) {
    Config conf;
    conf.Environment = c.envOption;
    conf.PartnerClaimKey = c.partner;
    // Stands in for the process environment. An unset variable reads as an empty string, the same
    // as one set to empty.
    auto getenv = [&](std::string_view n) {
      auto it = c.vars.find(std::string(n));
      return it == c.vars.end() ? std::string() : it->second;
    };
    EXPECT_EQ(deriveEnvironment(conf, getenv, partnerKey), c.want);
  }
}

// Characters that are not allowed are dropped before the first one is checked: "Prod Server"
// passes as "ProdServer", while "_x" keeps its underscore and fails. If nothing is left, as with
// "$$$", the name becomes "production".
TEST(Environment, Validation) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"Prod Server", true, "ProdServer"},
      {"staging-2", true, "staging-2"},
      {"2nd", false, ""},
      {"$$$", true, "production"},
      {"\xc3\xa9-prod", false, ""},  // the letter goes, "-prod" does not start with a letter
      {"a.b_c-d", true, "a.b_c-d"},
      {"_x", false, ""},
  };
  for (const auto& c : cases) {
    auto r = validateEnvironment(c.in);
    // Stops on a mismatch, since reading the value of a failed result, or the error of a good one,
    // is not valid.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.want);
    else
      EXPECT_EQ(r.error().Message,
                "Environment is invalid, please provide an environment name that starts with a letter, and may "
                "possibly contain letters, digits, -, . or _");
  }
}

// The string is changed in place and the return value tells whether it was; the port is kept.
TEST(Startup, HttpUpgradeOnlyForLowerCaseScheme) {
  std::string a = "http://backend.example:8443";
  EXPECT_TRUE(upgradeToHttps(a));
  EXPECT_EQ(a, "https://backend.example:8443");
  std::string b = "HTTP://backend.example";
  EXPECT_FALSE(upgradeToHttps(b));
  EXPECT_EQ(b, "HTTP://backend.example");
}

// A quota is CPU time divided by period, so 150000 over 100000 is 1.5 CPUs; "max" in v2 and -1 in
// v1 mean no limit. limitByQuota rounds up, 1.5 to 2 and 0.2 to 1, and a quota above the real
// count does not raise it.
TEST(Cpus, QuotaLowersTheCount) {
  EXPECT_FALSE(cpuQuotaV2("max 100000").has_value());
  EXPECT_DOUBLE_EQ(*cpuQuotaV2("150000 100000\n"), 1.5);
  EXPECT_FALSE(cpuQuotaV1("-1", "100000").has_value());
  EXPECT_DOUBLE_EQ(*cpuQuotaV1("200000", "100000"), 2.0);
  EXPECT_EQ(limitByQuota(8, std::nullopt), 8);
  EXPECT_EQ(limitByQuota(8, 1.5), 2);
  EXPECT_EQ(limitByQuota(8, 0.2), 1);
  EXPECT_EQ(limitByQuota(2, 4.0), 2);
}

}  // namespace
}  // namespace gl
