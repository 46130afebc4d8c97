// Host identity. The rules run once in the main thread during start-up; the
// only part that can block is the name lookup of the fully qualified host
// name, which therefore runs on a thread of its own and is given up after
// the lookup budget (a dead resolver would otherwise hold start-up for the
// resolver's own timeouts, easily half a minute).
#include "env/host_identity.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <kenv.h>
#endif

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "util/text.h"
#include "util/uuid.h"

namespace gl {
namespace {

// Mixed into the machine id so that it cannot be matched with the raw
// machine identifier or with other programs' ids derived from it.
constexpr std::string_view kMachineIdApplicationText = "gloameryd:machine-id:v1:3f9c2a7e51d84b06a0c4e2f8";
static_assert(kMachineIdApplicationText.size() == 48);

// The longest mountinfo line read; a longer one ends the search.
constexpr std::streamsize kMaxMountInfoLine = 64 * 1024;

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

std::optional<std::string> systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> systemLookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

std::vector<std::string> systemLookupAddr(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return {};
  }
  char name[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
    return {};
  return {name};
}

// The fully qualified name from the lookups, or none.
std::optional<std::string> qualifiedName(const HostSources& sources, const std::string& host) {
  if (!sources.LookupHost || !sources.LookupAddr) return std::nullopt;
  for (const std::string& address : sources.LookupHost(host)) {
    for (std::string_view name : sources.LookupAddr(address)) {
      if (!name.starts_with(host)) continue;
      if (name.ends_with('.')) name.remove_suffix(1);
      return std::string(name);
    }
  }
  return std::nullopt;
}

// "/<64 of [a-z0-9]>/hostname /etc/hostname": the first 12 of the 64.
std::optional<std::string> containerIdInMountLine(std::string_view line) {
  constexpr std::string_view kTail = "/hostname /etc/hostname";
  constexpr size_t kIdLength = 64;
  for (size_t at = line.find(kTail); at != std::string_view::npos; at = line.find(kTail, at + 1)) {
    if (at < kIdLength + 1 || line[at - kIdLength - 1] != '/') continue;
    std::string_view id = line.substr(at - kIdLength, kIdLength);
    bool plain = true;
    for (char ch : id) plain = plain && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'));
    if (plain) return std::string(id.substr(0, 12));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readMachineIdentifier() {
#if defined(__FreeBSD__)
  const char* files[] = {"/etc/hostid"};
#else
  const char* files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
#endif
  for (const char* file : files) {
    if (auto text = readWholeFile(file)) {
      std::string_view id = text::trimSpace(*text);
      if (!id.empty()) return std::string(id);
    }
  }
#if defined(__FreeBSD__)
  char uuid[128] = {};
  if (::kenv(KENV_GET, "smbios.system.uuid", uuid, sizeof uuid - 1) > 0) {
    std::string_view id = text::trimSpace(uuid);
    if (!id.empty()) return std::string(id);
  }
#endif
  return std::nullopt;
}

std::string protectedMachineId(std::string_view machineIdentifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), machineIdentifier.data(), static_cast<int>(machineIdentifier.size()),
       reinterpret_cast<const unsigned char*>(kMachineIdApplicationText.data()), kMachineIdApplicationText.size(),
       digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

HostSources systemHostSources() {
  HostSources s;
  s.ReadEnv = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  };
  s.Hostname = systemHostname;
  s.LookupHost = systemLookupHost;
  s.LookupAddr = systemLookupAddr;
  s.MachineIdentifier = readMachineIdentifier;
  s.RandomUuid = newUuid;
  return s;
}

std::string getFullyQualifiedHostname(const HostSources& sources) {
  std::optional<std::string> host = sources.Hostname ? sources.Hostname() : std::nullopt;
  if (!host) return "unknown";

  // The lookups run on a thread of their own that owns what it uses; when
  // they take longer than the budget the thread is left to finish alone.
  struct Pending {
    std::mutex Mutex;
    std::condition_variable DoneSignal;
    bool Done = false;
    std::optional<std::string> Name;
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, sources, host = *host] {
    auto name = qualifiedName(sources, host);
    std::lock_guard lock(pending->Mutex);
    pending->Name = std::move(name);
    pending->Done = true;
    pending->DoneSignal.notify_all();
  }).detach();
  std::unique_lock lock(pending->Mutex);
  if (pending->DoneSignal.wait_for(lock, sources.LookupBudget, [&] { return pending->Done; }) && pending->Name)
    return *pending->Name;
  return *host;
}

std::string getEnvTrimmed(const GetEnv& getenv, std::string_view name) {
  if (!getenv) return "";
  std::string value = getenv(name);
  return std::string(text::trimSpace(text::trim(value, "\r\n")));
}

std::string getHerokuHostname(std::string_view base, std::string_view environment, std::string_view dyno) {
  if (dyno.starts_with("schedule.")) return "schedule.*@@" + std::string(environment);
  if (dyno.starts_with("run.")) return "run.*@@" + std::string(environment);
  return std::string(dyno) + "@@" + std::string(base);
}

std::optional<std::string> containerIdFromMountInfo(std::istream& in) {
  std::string line(static_cast<size_t>(kMaxMountInfoLine) + 1, '\0');
  while (in.getline(line.data(), kMaxMountInfoLine + 1)) {
    // The count includes the line end, except on a last line without one.
    auto length = static_cast<size_t>(in.gcount() - (in.eof() ? 0 : 1));
    if (auto id = containerIdInMountLine(std::string_view(line.data(), length))) return id;
  }
  return std::nullopt;  // end of the text, or a line too long to read
}

std::optional<std::string> containerIdFromCpuSet(std::string_view cpuset) {
  constexpr std::string_view kPrefix = "/docker/";
  if (!cpuset.starts_with(kPrefix) || cpuset.size() < 20) return std::nullopt;
  return std::string(cpuset.substr(kPrefix.size(), 12));
}

std::optional<std::string> extractDockerContainerIdFromMountInfoFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return containerIdFromMountInfo(in);
}

std::optional<std::string> getDockerContainerIdFromMountInfo(const HostSources& sources) {
  return extractDockerContainerIdFromMountInfoFile(sources.MountInfoPath);
}

std::optional<std::string> getDockerContainerIdFromCpuSet(const HostSources& sources) {
  auto text = readWholeFile(sources.CpuSetPath);
  return text ? containerIdFromCpuSet(*text) : std::nullopt;
}

std::string getDockerContainerId(const HostSources& sources) {
  if (auto id = getDockerContainerIdFromMountInfo(sources)) return *id;
  if (auto id = getDockerContainerIdFromCpuSet(sources)) return *id;
  if (auto host = sources.Hostname ? sources.Hostname() : std::nullopt) return *host;
  return "";
}

bool isDocker(const HostSources& sources) {
  struct stat st;
  return ::stat(sources.DockerEnvPath.c_str(), &st) == 0 || getDockerContainerIdFromMountInfo(sources) ||
         getDockerContainerIdFromCpuSet(sources);
}

void enrichWithDocker(Config& c, const HostSources& sources) {
  std::string id = getDockerContainerId(sources);
  if (!text::contains(c.Hostname, id)) c.Hostname += "#" + id;
}

void enrichWithKubernetes(Config& c, std::string_view serviceHost, const HostSources& sources) {
  c.Hostname += "#" + std::string(serviceHost) + "@@" + sources.RandomUuid();
}

void enrichWithHostSpecificValues(Config& c, DaemonDebugInfo& info, const HostSources& sources) {
  info.StartupTime = unixSeconds(uTCNow());
  if (auto id = sources.MachineIdentifier ? sources.MachineIdentifier() : std::nullopt; id && !id->empty())
    info.MachineId = protectedMachineId(*id);
  // A configured name is kept as it is, blanks included, unless it is
  // nothing but blanks.
  if (text::trimSpace(c.Hostname).empty()) c.Hostname = getFullyQualifiedHostname(sources);

  if (std::string dyno = getEnvTrimmed(sources.ReadEnv, "DYNO"); !dyno.empty()) {
    c.Hostname = getHerokuHostname(c.Hostname, c.Environment, dyno);
    info.HostType = "heroku";
  } else if (std::string k8s = getEnvTrimmed(sources.ReadEnv, "KUBERNETES_SERVICE_HOST"); !k8s.empty()) {
    enrichWithKubernetes(c, k8s, sources);
    info.HostType = "kubernetes";
  } else if (isDocker(sources)) {
    enrichWithDocker(c, sources);
    info.HostType = "docker";
  } else if (!info.MachineId.empty()) {
    c.Hostname += "@@" + info.MachineId;
    info.HostType = "machineId";
  } else {
    c.Hostname += "@@" + sources.RandomUuid();
    info.HostType = "other";
  }

  if (std::string source = sources.ReadEnv ? sources.ReadEnv("GLOAMERY_SOURCE") : ""; !source.empty())
    info.InstallationSource = source;
}

}  // namespace gl
