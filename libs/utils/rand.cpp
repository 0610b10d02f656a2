#include "libs/utils/rand.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>

#include "pkg/time/clock.h"

namespace libs::utils {
namespace {

uint64_t ClockSeed() {
  auto since = sharesrv::time::Now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

struct Source {
  std::mutex mu;
  // Seeded from the clock when first used, so a process draws its own
  // sequence even when start-up never seeds it.
  std::mt19937_64 gen{ClockSeed()};
};

// Made on first use, never at static initialisation.
Source& Shared() {
  static Source source;
  return source;
}

// Scripted draws of a test; the real path costs one relaxed-order load.
std::atomic<bool> g_scripted{false};
std::mutex g_script_mu;
std::function<int64_t(int64_t)> g_script;

// Uniform in [0, span); span > 0. Caller holds the lock.
uint64_t Draw(std::mt19937_64& gen, uint64_t span) {
  return std::uniform_int_distribution<uint64_t>(0, span - 1)(gen);
}

}  // namespace

void Seed(uint64_t seed) {
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  s.gen.seed(seed);
}

void SeedFromClock() {
  Seed(ClockSeed());
}

void SetDrawForTest(std::function<int64_t(int64_t n)> draw) {
  std::lock_guard lock(g_script_mu);
  g_script = std::move(draw);
  g_scripted.store(static_cast<bool>(g_script), std::memory_order_release);
}

int64_t Int63n(int64_t n) {
  if (n <= 0) return 0;
  if (g_scripted.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_script_mu);
    if (g_script) return g_script(n);
  }
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  return static_cast<int64_t>(Draw(s.gen, static_cast<uint64_t>(n)));
}

int Intn(int n) {
  return static_cast<int>(Int63n(n));
}

int64_t RandInt(int64_t a, int64_t b) {
  if (a == b) return a;
  int64_t lo = a < b ? a : b;
  int64_t hi = a < b ? b : a;
  // Unsigned arithmetic: the span of the full int64 range still fits.
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  uint64_t seed = ClockSeed();
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  s.gen.seed(seed);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + Draw(s.gen, span));
}

}  // namespace libs::utils
