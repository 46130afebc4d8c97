// The start-up steps that open the log files and check the environment
// name; each gives the line to log before exiting with status 1.
#include "daemon/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace gl {
namespace {

Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sprintf("error opening file: open %s: %s", path, std::strerror(errno)));
  return fd;
}

}  // namespace

Status openLogFile(const std::string& path) {
  auto fd = openAppend(path);
  if (!fd) return Unexpected(fd.error());
  daemonLog().setFd(*fd);
  daemonLog().setPrefix("");
  return {};
}

Status openSenderLog(const std::string& path) {
  if (path.empty()) return {};
  auto fd = openAppend(path);
  if (!fd) return Unexpected(fd.error());
  senderLog().setFd(*fd);
  return {};
}

Status applyEnvironment(Config& c) {
  if (c.Environment.empty()) return {};
  auto cleaned = validateEnvironment(c.Environment);
  if (!cleaned) return fail(sprintf("Failed to validate environment: %s", cleaned.error()));
  if (*cleaned != c.Environment) {
    logLine(
        "WARN: The environment '%s' is not valid. We are reporting this server with the modified environment "
        "name '%s'.\n",
        c.Environment, *cleaned);
    c.Environment = *cleaned;
  }
  logLine("Sending for Environment '%s'", c.Environment);
  return {};
}

}  // namespace gl
