// How the usable processors are counted: the affinity mask, lowered by a
// cgroup v2 or v1 bandwidth quota read from /sys/fs/cgroup.
#include "base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/text.h"

namespace gl {
namespace {

// Works out how many processors the daemon may use. affinityCount gives the upper bound,
// cgroupQuota finds the tightest bandwidth quota, and limitByQuota combines the two for
// usableCpus. A file that cannot be opened reads as an empty string, which the quota parsers treat
// as no quota, so a host without these cgroup files keeps the affinity count.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int affinityCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call can fail, for instance when the kernel's mask is
  // larger than cpu_set_t, and the online count is used instead.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// The smallest quota on the way from the process's cgroup up to the root.
std::optional<double> cgroupQuota() {
  // A parent group's quota also binds its children, so the minimum counts: 4 on the group and 2 on
  // its parent give 2.
  std::optional<double> best;
  auto consider = [&](std::optional<double> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  std::string self = readFile("/proc/self/cgroup");
  for (const auto& line : text::split(self, "\n")) {
    auto fields = text::split(line, ":");
    // A usable line has three fields, as "0::/a/b" gives "0", "" and "/a/b"; shorter ones, such as
    // an empty line, are skipped.
    if (fields.size() < 3) continue;
    const std::string& controllers = fields[1];
    std::string path = fields[2];
    if (fields[0] == "0" && controllers.empty()) {
      // cgroup v2: walk up from the process's group.
      for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
        consider(cpuQuotaV2(readFile("/sys/fs/cgroup" + p + "/cpu.max")));
        // Tested after the read so that the root is included: "/a/b" is followed by "/a" and then
        // "".
        if (p.empty() || p == "/") break;
      }
    } else if (text::contains(controllers, "cpu")) {
      // The controller may be mounted under either name; a path that does not exist yields no
      // quota and changes nothing.
      for (const char* base : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
          std::string dir = std::string(base) + (p == "/" ? "" : p);
          consider(cpuQuotaV1(readFile(dir + "/cpu.cfs_quota_us"), readFile(dir + "/cpu.cfs_period_us")));
          if (p.empty() || p == "/") break;
        }
      }
    }
  }
  return best;
}

}  // namespace

std::optional<double> cpuQuotaV2(const std::string& cpuMax) {
  auto parts = text::split(std::string(text::trimSpace(cpuMax)), " ");
  if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
  char* end = nullptr;
  double quota = std::strtod(parts[0].c_str(), &end);
  // strtod must have consumed the whole field, so text with trailing characters gives no quota.
  if (*end) return std::nullopt;
  double period = std::strtod(parts[1].c_str(), &end);
  if (*end || quota <= 0 || period <= 0) return std::nullopt;
  // Both numbers are in the same unit, so "150000 100000" gives 1.5 processors.
  return quota / period;
}

std::optional<double> cpuQuotaV1(const std::string& quotaText, const std::string& periodText) {
  std::string q(text::trimSpace(quotaText)), p(text::trimSpace(periodText));
  if (q.empty() || p.empty()) return std::nullopt;
  char* end = nullptr;
  double quota = std::strtod(q.c_str(), &end);
  if (*end || quota <= 0) return std::nullopt;
  double period = std::strtod(p.c_str(), &end);
  if (*end || period <= 0) return std::nullopt;
  return quota / period;
}

int limitByQuota(int cpus, std::optional<double> quota) {
  if (quota) {
    // The small subtraction keeps a rounding error just above a whole number from adding a
    // processor. With 8 CPUs, a quota of 1.5 gives 2, and one of 12 leaves 8.
    int q = static_cast<int>(std::ceil(*quota - 1e-9));
    if (q < cpus) cpus = q;
  }
  return cpus < 1 ? 1 : cpus;
}

int usableCpus() {
  // Computed once, on the first call; a quota or affinity changed later is not noticed.
  static const int n = limitByQuota(affinityCount(), cgroupQuota());
  return n;
}

}  // namespace gl
