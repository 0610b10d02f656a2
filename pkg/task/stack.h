#pragma once
// Task stacks: mmap'd regions with a guard page below the usable part, kept
// in a bounded cache for reuse, and the fault handler that tells a stack
// overflow from any other crash. Internal to the runtime.

#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sharesrv::task::detail {

class StackPool {
 public:
  StackPool(size_t usable, size_t cached);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Boost.Context's StackAllocator shape. Allocate aborts with a message
  // when the system has no memory left for a stack.
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;

 private:
  size_t usable_;  // whole pages
  size_t cached_;
  std::mutex mu_;
  std::vector<boost::context::stack_context> free_;  // guarded by mu_; at most cached_
};

// Boost.Context copies its allocator into the fiber; the copy holds the
// runtime's pool, so a stack handed back while the runtime is being
// destroyed (a task whose last reference ends on another thread) still
// finds it. It also tells the task where its guard page lies.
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

// The guard page of the stack the calling thread runs a task on, read by
// the fault handler. Set around each switch into a task.
void SetCurrentGuard(const void* lo, const void* hi);

// Installs the SIGSEGV/SIGBUS handler (once per process) and an alternate
// signal stack for the calling thread, so the handler can run although the
// task's stack is exhausted.
void InstallOverflowHandler();
void InstallAltStack();

}  // namespace sharesrv::task::detail
