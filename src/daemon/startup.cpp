// The start-up steps that open the log files and check the environment
// name, each giving the line to log before exiting with status 1, and the
// lines that say what a setting will do.
#include "daemon/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "metrics/statsd_client.h"

namespace gl {
namespace {

// The caller owns the returned descriptor. O_APPEND puts each write at the file's current end, so
// existing content is kept, and O_CLOEXEC keeps the descriptor out of programs the process
// executes.
Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sprintf("error opening file: open %s: %s", path, std::strerror(errno)));
  return fd;
}

}  // namespace

// The log is switched only after the open succeeded, so on failure the caller can still report the
// error through the log as it was.
Status openLogFile(const std::string& path) {
  auto fd = openAppend(path);
  if (!fd) return Unexpected(fd.error());
  daemonLog().setFd(*fd);
  daemonLog().setPrefix("");
  return {};
}

// An empty path counts as success and leaves the sender's log as it is.
Status openSenderLog(const std::string& path) {
  if (path.empty()) return {};
  auto fd = openAppend(path);
  if (!fd) return Unexpected(fd.error());
  senderLog().setFd(*fd);
  return {};
}

// May rewrite c.Environment in place, so code that copies the name must run after this. An empty
// name is accepted unchanged and logs nothing.
Status applyEnvironment(Config& c) {
  if (c.Environment.empty()) return {};
  auto cleaned = validateEnvironment(c.Environment);
  if (!cleaned) return fail(sprintf("Failed to validate environment: %s", cleaned.error()));
  if (*cleaned != c.Environment) {
    logLine(
        "WARN: The environment '%s' is not valid. We are reporting this server with the modified environment "
        "name '%s'.\n",
        c.Environment, *cleaned);
    // Assigned only after the warning, which prints both the old and the new name.
    c.Environment = *cleaned;
  }
  logLine("Sending for Environment '%s'", c.Environment);
  return {};
}

// With both addresses set, the StatsD one is described; with neither, the result is empty and the
// caller logs no line.
std::string metricsStartupLine(const std::string& statsd, const std::string& dogstatsd) {
  const std::string& address = statsd.empty() ? dogstatsd : statsd;
  if (address.empty()) return "";
  const std::string_view server = statsd.empty() ? "DogStatsD" : "StatsD";
  auto parsed = parseStatsdAddress(address);
  // An address that does not parse is still shown, as it was typed.
  if (!parsed) return sprintf("Sending service-level metrics to %s at %s", server, address);
  if (parsed->UnixSocket) return sprintf("Sending service-level metrics to %s over the Unix socket %s", server, parsed->Path);
  // Brackets keep an IPv6 host's colons apart from the port's: host ::1 with port 9125 prints as
  // [::1]:9125.
  const std::string host = parsed->Host.find(':') != std::string::npos ? "[" + parsed->Host + "]" : parsed->Host;
  // A closing bracket means the colons belong to the host: [::1] has no port, while [::1]:9125 and
  // localhost:9125 do. back() needs the empty-address return above.
  const bool portGiven = address.back() != ']' && address.rfind(':') != std::string::npos;
  return sprintf("Sending service-level metrics to %s at %s:%d over UDP%s", server, host, parsed->Port,
                 portGiven ? std::string() : sprintf(" (no port given; %d is the default)", parsed->Port));
}

std::vector<std::string> settingNotes(const Config& c) {
  std::vector<std::string> lines;
  if (c.InsecureHTTPS) {
    lines.push_back(
        "[warning] -insecure: the backend's certificate is not verified; whoever is on the network path can read "
        "and change what this daemon sends.");
  }
  if (c.DryRun) {
    lines.push_back(
        "Dry run (-dryrun): nothing is sent to the backend, so no configuration arrives and the built-in settings "
        "stay in force. With -debug each request that would be sent is written to the sender's log.");
  }
  return lines;
}

}  // namespace gl
