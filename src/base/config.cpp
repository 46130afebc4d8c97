// The daemon's options: their declaration on the flag parser, the verbosity
// they imply, and the checks of the environment name and backend address.
#include "base/config.h"

#include "base/vendor.h"
#include "util/text.h"

namespace gl {

// Turns the command line and the environment into the daemon's settings. declareOptions binds each
// option to a field of a CommandLine; applyVerbosity reads Debug and DevMode, so it has to run
// after the flags are parsed. deriveEnvironment picks a raw environment name, and
// validateEnvironment then cleans or refuses it. The functions work on what the caller passes in
// and do not touch `conf` themselves.
Config conf;

// The parser is handed pointers into `out`, so `out` must stay in place until parsing is done.
void declareOptions(FlagSet& f, CommandLine& out, int usableCpus) {
  Config& c = out.Settings;
  f.text("server", &c.ProfilerAddr, std::string(vendor::kDefaultServer), "Profiler server url");
  f.text("env", &c.Environment, "", "Environment this Server is in");
  f.text("address", &c.BindAddr, "/var/run/gloamery/gloameryd.sock",
         "Socket or TCP/IP Address to listen to for traces/errors.");
  f.text("hostname", &c.Hostname, "", "Hostname to use when transfering to Profiler UI");
  f.text("proxy", &c.Proxy, "", "Proxy to use when sending data to Profiler.");
  f.text("log", &c.LogFile, "", "Logfile to send output to");
  f.text("server-cert", &c.ServerCert, "", "X509 Certificate file belonging to server");
  f.text("partner-claim-key", &c.PartnerClaimKey, "", "Claim API Key for Hosting Partners");
  f.flag("debug", &c.Debug, false, "Debug mode");
  f.flag("dryrun", &c.DryRun, false, "Dry run mode not sending the data");
  f.flag("dev", &c.DevMode, false,
         "Log development information. Warning: Can contain privacy related data!");
  f.flag("log-outgoing", &c.LogOutgoingPayloads, false,
         "Can be used to check what data is sent to Gloamery if you want to control the privacy settings.");
  f.flag("log-parser-errors", &c.LogParsingErrors, false,
         "Gloamery daemon anonymizes data by parsing SQL queries and other input. This flag logs errors during this process.");
  f.flag("log-disable-heartbeats", &c.LogDisableHeartbeats, false,
         "Disable the heartbeat log-message sent every minute with overall stats on daemon performance.");
  f.flag("insecure", &c.InsecureHTTPS, false, "Allow to use insecure HTTPs (no peer verification)");
  f.flag("disable-server-metrics", &c.DisableServerMetrics, true, "Disable server metrics collection");
  f.flag("retry-on-network-failure", &c.RetryOnNetworkFailure, true, "Retry HTTP requests when network failed");
  f.integer("verbosity", &c.VerbosityLevel, 0, "Increase Verbosity level");
  f.flag("use-connection-pool", &c.UseConnectionPool, true,
         "Use connection handler pooling to limit CPU usage for connection handling.");
  f.integer("connection-pool-size", &c.ConnectionPoolSize, usableCpus,
            "If 'use-connection-pool' is enabled, sets the amount of connection handlers to use in parallel.");
  f.flag("force-cli-sapi-service", &c.ForceCliSapiService, false,
         "When request comes from CLI PHP SAPI always set service to 'cli' - this flag is deprecated and has since been replaced with other handling mechanisms. ");
  f.text("udp", &c.UDPAddr, "127.0.0.1:8135", "UDP address. Legacy, not in use");
  f.flag("version", &out.Version, false, "Show the current version of the Profiler and quit.");
  f.text("statsd", &out.Statsd, "",
         "Send service level requests, response timings and error-rate to StatsD");
  f.text("dogstatsd", &out.Dogstatsd, "",
         "Send service level requests, response timings and error-rate to DogStatsD");
  f.flag("enable-profiler", &out.EnableProfiler, false, "start a server at :4000 to live-profile");
  // No option sets this field; it is written here so that it holds kVersion whatever Config the
  // caller passed in.
  c.ProfilerDaemonVersion = std::string(kVersion);
}

// Both modes overwrite an explicit "verbosity", even a higher one: "verbosity" 5 with "debug" ends
// at 3, and adding "dev" makes it 4.
void applyVerbosity(Config& c) {
  if (c.DevMode) c.VerbosityLevel = 4;
  else if (c.Debug) c.VerbosityLevel = 3;
}

// An empty value counts as not given at each step, so the search falls through to the next source.
// The result may be empty and is not checked here; validateEnvironment turns an empty name into
// "production".
std::string deriveEnvironment(const Config& c, const GetEnv& getenv,
                              std::string_view specialPartnerKey) {
  // An explicit name is returned untouched: "master" given here stays "master", as the rewriting
  // below applies to the branch name only.
  if (!c.Environment.empty()) return c.Environment;
  if (std::string e = getenv("GLOAMERY_ENVIRONMENT"); !e.empty()) return e;
  std::string branch = getenv("PLATFORM_BRANCH");
  // Hosting partners deploy from a "master" branch that is their production.
  if (c.PartnerClaimKey.size() == 16 && specialPartnerKey.size() == 16 &&
      c.PartnerClaimKey == specialPartnerKey && branch == "master")
    return "production";
  // The match is on a substring and the limit of 1 stops after the first: "master-eu" becomes
  // "production-eu", and a branch without "master" passes through unchanged.
  if (!branch.empty()) return text::replace(branch, "master", "production", 1);
  return "";
}

// Unwanted characters are dropped rather than refused, so "my env!" becomes "myenv". The only
// error is a first remaining character that is not a letter.
Result<std::string> validateEnvironment(std::string_view name) {
  std::string cleaned;
  for (char ch : name) {
    // Plain ASCII ranges keep the result independent of the locale, and the bytes of a multi-byte
    // UTF-8 character are all dropped.
    bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    bool digit = ch >= '0' && ch <= '9';
    if (letter || digit || ch == '-' || ch == '.' || ch == '_') cleaned += ch;
  }
  // Covers an empty name as well as one like "!!!" that loses everything, and guarantees that
  // cleaned[0] exists below.
  if (cleaned.empty()) return std::string("production");
  char first = cleaned[0];
  // The test sees the cleaned name: "!prod" passes as "prod", while "9live" and "_test" fail.
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) return cleaned;
  return fail(
      "Environment is invalid, please provide an environment name that starts with a letter, "
      "and may possibly contain letters, digits, -, . or _");
}

bool upgradeToHttps(std::string& addr) {
  if (!addr.starts_with("http://")) return false;
  addr.replace(0, 7, "https://");
  return true;
}

}  // namespace gl
