// Worker-thread count from the cgroup CPU quota.

#include "internal/share/app/cpu_quota.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace sharesrv::share {
namespace {

// Sizes the worker pool as the smaller of the CPUs this process may run on and its cgroup CPU
// quota. SizeWorkers reads the quota files and passes their text through Num and then Ratio; input
// either cannot use becomes nullopt, which counts as no quota, not as an error. The result is at
// least 1.
std::optional<long long> Num(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number, so the "max" of an unlimited cpu.max ends here as nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> Ratio(std::optional<long long> quota, std::optional<long long> period) {
  // A quota of -1 parses as a number and becomes "no quota" only here.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  long long n = (*quota + *period - 1) / *period;
  return static_cast<int>(n < 1 ? 1 : (n > 1 << 20 ? 1 << 20 : n));
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

std::optional<int> QuotaFromCPUMax(std::string_view text) {
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  return Ratio(Num(text.substr(0, sp)), Num(text.substr(sp + 1)));
}

std::optional<int> QuotaFromCFS(std::string_view quota, std::string_view period) {
  return Ratio(Num(quota), Num(period));
}

WorkerCount SizeWorkers(const std::string& cgroup_root) {
  // The CPUs this process may run on (taskset, cpusets), not all the
  // machine has: more runtime threads than those only switch among
  // themselves.
  int cores = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  // Used when the affinity call fails; this may return 0 for unknown, hence the floor below.
  if (cores < 1) cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores < 1) cores = 1;
  std::optional<int> quota;
  std::string from;
  // Once cpu.max opens, the cfs files are not consulted, even if it sets no limit.
  if (auto v2 = ReadFile(cgroup_root + "/cpu.max")) {
    quota = QuotaFromCPUMax(*v2);
    from = "cgroup cpu.max";
  } else {
    auto q = ReadFile(cgroup_root + "/cpu/cpu.cfs_quota_us");
    auto p = ReadFile(cgroup_root + "/cpu/cpu.cfs_period_us");
    if (q && p) quota = QuotaFromCFS(*q, *p);
    from = "cgroup cpu.cfs_quota_us";
  }
  if (!quota) return {cores, "no CPU quota, " + std::to_string(cores) + " cores"};
  int n = *quota < cores ? *quota : cores;
  return {n, "CPU quota " + std::to_string(*quota) + " from " + from + ", " +
                 std::to_string(cores) + " cores"};
}

}  // namespace sharesrv::share
