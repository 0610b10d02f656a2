#include "pkg/task/stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace sharesrv::task::detail {

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Read by the signal handler: plain pointers in initial-exec TLS, written
// only by their own thread.
thread_local const void* guard_lo = nullptr;
thread_local const void* guard_hi = nullptr;

struct sigaction previous_segv, previous_bus;

void WriteAll(const char* s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void OnFault(int sig, siginfo_t* info, void* uctx) {
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  auto lo = reinterpret_cast<uintptr_t>(guard_lo);
  auto hi = reinterpret_cast<uintptr_t>(guard_hi);
  if (lo != 0 && addr >= lo && addr < hi) {
    WriteAll(
        "task stack overflow: a task used more than its stack; raise the runtime's stack_size\n");
  }
  // Hand the fault to whoever handled it before (a log flusher, a
  // sanitizer) or to the default action: returning re-runs the faulting
  // instruction under the restored disposition.
  sigaction(sig, sig == SIGSEGV ? &previous_segv : &previous_bus, nullptr);
  (void)uctx;
}

// Reservations of every pool, against ProcessStackBudget().
std::atomic<size_t> g_reserved{0};
std::atomic<size_t> g_budget_for_test{0};  // 0: none

size_t ReadMaxMapCount() {
  // The kernel's default when the file cannot be read.
  size_t n = 65530;
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1 && v > 0) n = v;
    std::fclose(f);
  }
  return n;
}

}  // namespace

size_t ProcessStackBudget() {
  // Two mappings per stack, in three quarters of the process's mappings:
  // 24,573 stacks at the kernel's default of 65,530, a quarter left to
  // everything else.
  static const size_t budget = ReadMaxMapCount() * 3 / 8;
  const size_t for_test = g_budget_for_test.load(std::memory_order_relaxed);
  return for_test != 0 ? for_test : budget;
}

size_t ProcessStacksReserved() {
  return g_reserved.load();
}

size_t SetProcessStackBudgetForTest(size_t budget) {
  const size_t was = ProcessStackBudget();
  g_budget_for_test.store(budget, std::memory_order_relaxed);
  return was;
}

StackPool::StackPool(size_t usable, size_t cached, size_t limit)
    : usable_((usable + PageSize() - 1) / PageSize() * PageSize()),
      cached_(cached),
      limit_(limit == 0 ? ProcessStackBudget() : limit) {}

StackPool::~StackPool() {
  for (auto& sc : free_) {
    munmap(static_cast<char*>(sc.sp) - sc.size, sc.size);
  }
}

bool StackPool::TryReserve() {
  if (g_reserved.fetch_add(1) >= ProcessStackBudget()) {
    g_reserved.fetch_sub(1);
    return false;
  }
  if (reserved_.fetch_add(1) >= limit_) {
    reserved_.fetch_sub(1);
    g_reserved.fetch_sub(1);
    return false;
  }
  return true;
}

void StackPool::Release() {
  reserved_.fetch_sub(1);
  g_reserved.fetch_sub(1);
}

boost::context::stack_context StackPool::allocate() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto sc = free_.back();
      free_.pop_back();
      return sc;
    }
  }
  const size_t total = usable_ + GuardSize();
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  // The lowest part is the guard: stacks grow down into it. Protecting it
  // splits the mapping in two, which fails at vm.max_map_count: a stack
  // without its guard is never handed out.
  if (mprotect(base, GuardSize(), PROT_NONE) != 0) {
    munmap(base, total);
    throw std::bad_alloc();
  }
  boost::context::stack_context sc;
  sc.size = total;
  sc.sp = static_cast<char*>(base) + total;
  return sc;
}

void StackPool::deallocate(boost::context::stack_context& sc) noexcept {
  {
    std::lock_guard lk(mu_);
    if (free_.size() < cached_) {
      free_.push_back(sc);
      return;
    }
  }
  munmap(static_cast<char*>(sc.sp) - sc.size, sc.size);
}

size_t GuardSize() {
  static const size_t guard = (kGuardSize + PageSize() - 1) / PageSize() * PageSize();
  return guard;
}

void SetCurrentGuard(const void* lo, const void* hi) {
  guard_lo = lo;
  guard_hi = hi;
}

void InstallOverflowHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
    sigaction(SIGBUS, &sa, &previous_bus);
  });
}

void InstallAltStack() {
  // Kept for the thread's life: runtime threads end only with the process
  // or the runtime, and the region is small.
  thread_local bool done = false;
  if (done) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_sp != nullptr) {
    done = true;  // someone (a sanitizer) set one already
    return;
  }
  const size_t size = 64 * 1024;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;  // an overflow then dies unnamed, tried again next time
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return;
  }
  done = true;
}

}  // namespace sharesrv::task::detail
