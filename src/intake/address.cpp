// How a bind address is told apart (TCP "host:port" or a Unix path), and
// how a Unix socket path is checked before binding and released at the end.
//
// Whether a socket is live is asked the only way that cannot be wrong: a
// connection. A refused one means nobody listens (the file is left from a
// daemon that ended without removing it); an accepted one, or a full
// backlog, means a process serves the path. The connection carries a
// version probe and its answer names the other daemon in the start-up line.
#include "intake/address.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/printf.h"

namespace gl {
namespace {

// How long the version probe of a live socket may take. The answer only
// names the other daemon in the refusal; a daemon too busy to answer is
// refused all the same.
constexpr int kProbeWaitMs = 2000;
// The longest answer read: "Yes, version " and a version.
constexpr size_t kProbeAnswerBytes = 64;

constexpr std::string_view kVersionProbe = R"({"type":"phpinfo"})";

std::string errnoText(int err) { return std::strerror(err); }

const char* fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a socket";
}

// Closes a descriptor on every way out.
struct Fd {
  int Value = -1;
  ~Fd() {
    if (Value >= 0) ::close(Value);
  }
};

// What a connection to the socket at `path` found.
enum class Peer { kNobody, kGone, kListening };

struct PeerCheck {
  Peer Found = Peer::kNobody;
  std::string Answer;  // the version probe's answer, when there was one
  int Errno = 0;       // why the connection could not tell
};

// The answer to the version probe on a connected socket, read for at most
// kProbeWaitMs in all; whatever arrived by then.
std::string probeAnswer(int fd) {
  if (::send(fd, kVersionProbe.data(), kVersionProbe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kVersionProbe.size()))
    return "";
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[kProbeAnswerBytes];
  int waitMs = kProbeWaitMs;
  while (answer.size() < kProbeAnswerBytes && waitMs > 0) {
    pollfd p{fd, POLLIN, 0};
    constexpr int kSlice = 100;
    int ready = ::poll(&p, 1, kSlice);
    waitMs -= kSlice;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buf, kProbeAnswerBytes - answer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

PeerCheck connectTo(const std::string& path) {
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.Value < 0) return {Peer::kNobody, "", errno};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.Value, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return {Peer::kListening, probeAnswer(fd.Value), 0};
  switch (errno) {
    case ECONNREFUSED: return {Peer::kNobody, "", 0};
    case ENOENT: return {Peer::kGone, "", 0};
    // A full backlog: a process listens and is busy.
    case EAGAIN: return {Peer::kListening, "", 0};
    default: return {Peer::kNobody, "", errno};
  }
}

// The refusal line for a socket some process listens on.
std::string liveSocketLine(const std::string& path, const std::string& answer) {
  constexpr std::string_view kVersionAnswer = "Yes, version ";
  std::string who = "Another process";
  if (answer.starts_with(kVersionAnswer)) {
    std::string version = answer.substr(kVersionAnswer.size());
    bool plain = !version.empty();
    for (char c : version) plain = plain && c > ' ' && c < 127;
    who = plain ? "Another gloameryd (version " + version + ")" : "Another gloameryd";
  }
  return who + " is already listening on " + path +
         "; not starting a second daemon there. Stop the running one first, or give this one another -address.";
}

}  // namespace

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
  // The system's limit for socket paths, with the terminating zero.
  constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
  if (path.empty()) return fail("Cannot create socket: the socket path is empty");
  if (path.size() > kMaxPath)
    return fail(sprintf("Cannot create socket: the path %s is %d bytes long, a Unix socket path holds at most %d",
                        path, path.size(), kMaxPath));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sprintf("Could not clean up socket: lstat %s: %s", path, errnoText(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fail(sprintf("Cannot use %s as the socket: it is %s, not a socket. It is left untouched; remove it or "
                        "give another -address.",
                        path, fileKind(st.st_mode)));
  }
  PeerCheck peer = connectTo(path);
  if (peer.Found == Peer::kListening) return fail(liveSocketLine(path, peer.Answer));
  if (peer.Found == Peer::kGone) return {};
  if (peer.Errno != 0) {
    return fail(sprintf("Cannot tell whether a daemon is listening on %s (connect: %s); it is left untouched.", path,
                        errnoText(peer.Errno)));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(sprintf("Could not clean up socket: remove %s: %s", path, errnoText(errno)));
  return {};
}

std::optional<FileIdentity> socketFileIdentity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_ctim.tv_sec),
                      static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

Status removeOwnSocket(const std::string& path, const FileIdentity& bound) {
  auto now = socketFileIdentity(path);
  if (!now || *now != bound) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path + ": " + errnoText(errno));
  return {};
}

}  // namespace gl
