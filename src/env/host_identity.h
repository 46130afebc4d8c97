// Host identity, completed once at start-up before any other thread exists:
// the server name that every payload, trace and error carries (made unique
// per host), and the host facts of the debug section (start-up time,
// machine id, host type, installation source).
//
//   configured name, else the fully qualified host name
//     -> Heroku dyno   "web.1@@name"  or  "run.*@@environment"     "heroku"
//     -> Kubernetes    "name#service-host@@uuid"                    "kubernetes"
//     -> Docker        "name#container-id" (unless it holds the id) "docker"
//     -> machine id    "name@@machine-id"                           "machineId"
//     -> otherwise     "name@@uuid"                                 "other"
//
// Every failure to read a file, a variable or the machine identifier, and
// every failed name lookup, falls back silently.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/debug_info.h"

namespace gl {

// Where the host facts come from. systemHostSources() reads the real host;
// tests replace any part.
struct HostSources {
  GetEnv ReadEnv;                                                            // "" when unset
  std::function<std::optional<std::string>()> Hostname;                     // the system's host name
  std::function<std::vector<std::string>(const std::string&)> LookupHost;  // addresses of a name, as text
  std::function<std::vector<std::string>(const std::string&)> LookupAddr;  // names of an address
  // How long the two lookups together may hold start-up; a resolver that
  // does not answer in time leaves the plain host name.
  std::chrono::milliseconds LookupBudget{3000};
  std::function<std::optional<std::string>()> MachineIdentifier;  // the host's own identifier
  std::function<std::string()> RandomUuid;
  std::string DockerEnvPath = "/.dockerenv";
  std::string MountInfoPath = "/proc/1/mountinfo";
  std::string CpuSetPath = "/proc/1/cpuset";
};

HostSources systemHostSources();

// The whole procedure: StartupTime, MachineId, the host name when none is
// configured (empty or blanks only), the host rules, InstallationSource.
void enrichWithHostSpecificValues(Config& c, DaemonDebugInfo& info, const HostSources& sources = systemHostSources());

// The host's machine identifier: the first non-empty of /etc/machine-id and
// /var/lib/dbus/machine-id (on FreeBSD /etc/hostid, then the kernel's
// smbios.system.uuid), trimmed; none when neither can be read.
std::optional<std::string> readMachineIdentifier();

// The machine id: HMAC-SHA256 of the daemon's fixed application text keyed
// with the machine identifier, as 64 lower-case hex digits.
std::string protectedMachineId(std::string_view machineIdentifier);

// The host name, or the first name of a reverse lookup of its addresses
// that begins with it (without one trailing "."); "unknown" when the system
// gives no host name.
std::string getFullyQualifiedHostname(const HostSources& sources);

// The variable without leading and trailing line ends, then without
// leading and trailing white space; "" when unset.
std::string getEnvTrimmed(const GetEnv& getenv, std::string_view name);

// One-off ("run.") and scheduler ("schedule.") dynos share one name per
// environment; other dynos are "<dyno>@@<base name>".
std::string getHerokuHostname(std::string_view base, std::string_view environment, std::string_view dyno);

// Container ids: the first 12 of the 64 characters in the first line of a
// mountinfo text that holds "/<64 of [a-z0-9]>/hostname /etc/hostname"
// (lines up to 64 KiB; a longer one ends the search), or of a cpuset text
// "/docker/<id>" of at least 20 characters.
std::optional<std::string> containerIdFromMountInfo(std::istream& in);
std::optional<std::string> containerIdFromCpuSet(std::string_view cpuset);
std::optional<std::string> extractDockerContainerIdFromMountInfoFile(const std::string& path);
std::optional<std::string> getDockerContainerIdFromMountInfo(const HostSources& sources);
std::optional<std::string> getDockerContainerIdFromCpuSet(const HostSources& sources);
// The id from mountinfo, else cpuset, else the system host name, else "".
std::string getDockerContainerId(const HostSources& sources);
// "/.dockerenv" exists, or a container id is found in mountinfo or cpuset.
bool isDocker(const HostSources& sources);

// Appends "#" and the container id unless the name already contains it.
void enrichWithDocker(Config& c, const HostSources& sources);
// "<name>#<service host>@@<uuid>".
void enrichWithKubernetes(Config& c, std::string_view serviceHost, const HostSources& sources);

}  // namespace gl
