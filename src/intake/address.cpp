// How a bind address is told apart (TCP "host:port" or a Unix path) and a
// stale Unix socket file is removed before binding.
#include "intake/address.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace gl {

bool isIpAddressAndPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = address.substr(colon + 1);
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) port.remove_prefix(1);
  if (port.empty()) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

Status cleanupDeadSocket(std::string_view address) {
  if (isIpAddressAndPort(address)) return {};
  std::string path(address);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (unlink(path.c_str()) != 0) return fail("remove " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace gl
