#pragma once
// The worker-thread count of the process: the container's CPU quota
// (cgroup v2 "cpu.max", else v1 "cpu.cfs_quota_us"/"cpu.cfs_period_us"),
// rounded up, at least 1 and at most the host's cores; the host's cores when
// there is no quota.

#include <optional>
#include <string>
#include <string_view>

namespace sharesrv::share {

// The quota of a cgroup v2 "cpu.max" text ("200000 100000" -> 2,
// "150000 100000" -> 2, "max 100000" -> none).
std::optional<int> QuotaFromCPUMax(std::string_view text);
// The quota of cgroup v1 values (quota -1 -> none).
std::optional<int> QuotaFromCFS(std::string_view quota, std::string_view period);

struct WorkerCount {
  int n = 1;
  std::string why;  // what the count comes from, for the start-up line
};
// Reads the quota under `cgroup_root` ("/sys/fs/cgroup").
WorkerCount SizeWorkers(const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace sharesrv::share
