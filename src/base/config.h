// The process-wide configuration `conf`, filled once from the command line
// and two environment variables, then read-only while the daemon runs
// (start-up alone completes Hostname and Environment before any task exists).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/flags.h"

namespace gl {

inline constexpr std::string_view kVersion = "1.9.36";

struct Config {
  std::string ProfilerAddr;
  std::string Environment;
  std::string BindAddr;
  std::string Hostname;
  std::string Proxy;
  std::string ProfilerDaemonVersion{kVersion};
  std::string LogFile;
  std::string ServerCert;
  std::string PartnerClaimKey;
  bool Debug = false;
  bool DryRun = false;
  bool DevMode = false;
  bool LogOutgoingPayloads = false;
  bool LogParsingErrors = false;
  bool LogDisableHeartbeats = false;
  bool InsecureHTTPS = false;
  bool DisableServerMetrics = true;
  bool RetryOnNetworkFailure = true;
  int64_t VerbosityLevel = 0;
  bool UseConnectionPool = true;
  int64_t ConnectionPoolSize = 0;
  bool ForceCliSapiService = false;
  std::string UDPAddr;
};

// The process-wide configuration.
extern Config conf;

// Everything the command line gives: the Config plus the options that act
// at start-up only.
struct CommandLine {
  Config Settings;
  std::string Statsd;
  std::string Dogstatsd;
  bool Version = false;
  bool EnableProfiler = false;
};

// Declares every option of the daemon on `flags`, bound to `out`.
// `usableCpus` is the default of "connection-pool-size".
void declareOptions(FlagSet& flags, CommandLine& out, int usableCpus);

// Verbosity: "dev" gives 4, else "debug" gives 3, else "verbosity" stays.
void applyVerbosity(Config& c);

using GetEnv = std::function<std::string(std::string_view)>;

// The environment name by the first rule that applies: the "env" option,
// GLOAMERY_ENVIRONMENT, the special partner key with an environment of
// "master", PLATFORM_BRANCH with its first "master" made "production".
std::string deriveEnvironment(const Config& c, const GetEnv& getenv,
                              std::string_view specialPartnerKey);

// The cleaned environment name, or an error when what is left does not
// start with a letter.
Result<std::string> validateEnvironment(std::string_view name);

// "http://" at the start of the backend address becomes "https://". Returns
// true when the address was changed.
bool upgradeToHttps(std::string& addr);

}  // namespace gl
