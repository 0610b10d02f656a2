/*
 * Keeps a count and a sum of nanoseconds for each kind of wait in one process-wide array indexed
 * by Kind. Add updates both and passes MySQL waits on to the calling task's Request; Read and
 * Report only load.
 */
#include "pkg/waits/waits.h"

#include <fmt/format.h>

#include <atomic>

#include "pkg/waits/request.h"

namespace sharesrv::waits {

namespace {

struct alignas(64) Slot {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> nanos{0};
};

// Constant-initialised: no start-up work, usable from any thread at once.
constinit std::array<Slot, kKinds> slots;

}  // namespace

std::string_view Name(Kind k) {
  switch (k) {
    case Kind::kQueue:
      return "queue";
    case Kind::kMySQL:
      return "mysql";
    case Kind::kRedis:
      return "redis";
    case Kind::kKafka:
      return "kafka";
    case Kind::kRPC:
      return "rpc";
  }
  return "unknown";
}

void Add(Kind k, std::chrono::nanoseconds elapsed) {
  auto& s = slots[static_cast<size_t>(k)];
  s.count.fetch_add(1, std::memory_order_relaxed);
  // Cast to unsigned only when positive: -1 ns cast directly would add 2^64 - 1.
  s.nanos.fetch_add(elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0,
                    std::memory_order_relaxed);
  if (k == Kind::kMySQL) Credit(elapsed, std::chrono::nanoseconds(0));
}

// The two loads are separate, so a concurrent Add may show in the count but not yet in the time.
Total Read(Kind k) {
  const auto& s = slots[static_cast<size_t>(k)];
  return {s.count.load(std::memory_order_relaxed),
          std::chrono::nanoseconds(s.nanos.load(std::memory_order_relaxed))};
}

std::string Report() {
  std::string out;
  for (size_t i = 0; i < kKinds; ++i) {
    auto k = static_cast<Kind>(i);
    Total t = Read(k);
    double ms = static_cast<double>(t.time.count()) / 1e6;
    // Four waits of 6 ms in all print as 6.000 and 1500.0; no waits print a mean of 0 instead of
    // 0/0.
    double mean_us = t.count ? static_cast<double>(t.time.count()) / 1e3 / t.count : 0;
    out += fmt::format("{} {} {:.3f} {:.1f}\n", Name(k), t.count, ms, mean_us);
  }
  return out;
}

}  // namespace sharesrv::waits
