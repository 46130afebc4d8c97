// The number of processors the daemon may use: the CPUs of its affinity
// mask, lowered by a CPU bandwidth quota of its cgroup (v2 "cpu.max" or v1
// "cpu.cfs_quota_us"/"cpu.cfs_period_us") where the host sets one.
#pragma once

#include <optional>
#include <string>

namespace gl {

int usableCpus();

// Parts, exposed for tests.
// Processors allowed by a cgroup v2 "cpu.max" text ("max 100000" gives none).
std::optional<double> cpuQuotaV2(const std::string& cpuMax);
// Processors allowed by cgroup v1 quota and period texts (-1 gives none).
std::optional<double> cpuQuotaV1(const std::string& quota, const std::string& period);
// Affinity count limited by a quota: ceil(quota), at least 1.
int limitByQuota(int cpus, std::optional<double> quota);

}  // namespace gl
