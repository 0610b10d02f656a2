#pragma once
// Task stacks: mmap'd regions with a guard region (kGuardSize, at least
// 64 KiB) below the usable part, kept in a bounded cache for reuse, and the
// fault handler that tells a stack overflow from any other crash. Internal
// to the runtime.
//
// Mappings. Each stack is two kernel mappings (the inaccessible guard
// splits the region; stacks carved from one larger region would still
// alternate guard and stack, so two per stack is the floor with a guard),
// and a process may hold at most vm.max_map_count of them. So stacks are
// counted: a task reserves one when spawned (TryReserve) and gives it back
// when it ends, against a limit per runtime and a budget for the process
// (ProcessStackBudget), and a stack is mapped only for a reserved task
// that finds the cache empty. Mapped stacks then stay within the limit:
// cached ones are mapped but unreserved, so a reserved task always finds
// either a cached stack or room to map one.

#include <boost/context/stack_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sharesrv::task::detail {

// Below each stack; a frame larger than this could still jump it, which
// -fstack-clash-protection rules out for code built with it (every page of
// a large frame is touched in order).
inline constexpr size_t kGuardSize = 64 * 1024;

// Stacks the whole process may hold: a share of vm.max_map_count (read at
// first use) that leaves the rest of the process (libraries, allocator
// arenas, sockets' maps) room, two mappings per stack.
size_t ProcessStackBudget();
// Tests: replaces the process's budget (0 restores it); returns the one in force.
size_t SetProcessStackBudgetForTest(size_t budget);
// Stacks reserved in the whole process now.
size_t ProcessStacksReserved();

class StackPool {
 public:
  // `limit`: stacks reserved at once; 0 means ProcessStackBudget().
  StackPool(size_t usable, size_t cached, size_t limit = 0);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // A stack for a task to be: false when this pool's limit or the
  // process's budget is taken. Any thread; lock-free.
  bool TryReserve();
  void Release();
  size_t Limit() const { return limit_; }

  // Boost.Context's StackAllocator shape. Allocate throws std::bad_alloc
  // when the system maps no stack (memory, or mappings, exhausted) or
  // cannot protect its guard; nothing is left mapped then.
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;

 private:
  size_t usable_;  // whole pages
  size_t cached_;
  size_t limit_;
  std::atomic<size_t> reserved_{0};
  std::mutex mu_;
  std::vector<boost::context::stack_context> free_;  // guarded by mu_; at most cached_
};

// Boost.Context copies its allocator into the fiber; the copy holds the
// runtime's pool, so a stack handed back while the runtime is being
// destroyed (a task whose last reference ends on another thread) still
// finds it. It also tells the task where its guard lies.
struct PoolRef {
  std::shared_ptr<StackPool> pool;
  const char** guard;  // set to the lowest address of the allocated region
  boost::context::stack_context allocate() {
    auto sc = pool->allocate();
    *guard = static_cast<const char*>(sc.sp) - sc.size;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) noexcept { pool->deallocate(sc); }
};

size_t GuardSize();

// The guard of the stack the calling thread runs a task on, read by the
// fault handler. Set around each switch into a task.
void SetCurrentGuard(const void* lo, const void* hi);

// Installs the SIGSEGV/SIGBUS handler (once per process) and an alternate
// signal stack for the calling thread, so the handler can run although the
// task's stack is exhausted.
void InstallOverflowHandler();
void InstallAltStack();

}  // namespace sharesrv::task::detail
