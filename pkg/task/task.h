#pragma once
// Lightweight tasks: stackful fibers scheduled M:N on a few threads, so that
// code that reads as blocking (a statement, a Redis command, an RPC reply)
// suspends its task instead of putting a thread to sleep.
//
// How it works. A Runtime owns `threads` threads (default: the CPUs the
// process may use), each running an Asio event loop of its own. Each task
// is a Boost.Context fiber with its own stack and a home loop it never
// leaves: Spawn from a runtime thread homes the task on that thread's
// loop (unless that loop has more than 8 tasks beyond the next loop in
// turn: then on that one), from anywhere else on the next loop in turn. A task woken (or
// started) joins its home loop's ready queue; the loop's thread switches
// onto the task's stack, and when the task parks it switches back and the
// thread goes on with the next ready task, or with the loop's other
// handlers (socket completions, timers). A wake-up from any other thread
// (another loop, a Kafka poller, a plain std::thread) queues the task and
// wakes the home loop; it never switches stacks on the waking thread.
// Socket I/O, timers and wake-ups all flow through the loops, so a task
// waiting on I/O costs no thread.
//
// Ready tasks run fairly by class (class.h: the RPC method or HTTP route a
// request's task serves): a lane per class, one task from each lane in
// turn, and the sockets polled again at least every 100 µs of running
// tasks. A burst of one method's requests then delays another method's
// wake-up by about one task run of each busy class, not by every task the
// burst has queued.
//
// Why a loop per thread rather than one loop shared by every thread: with
// a shared loop each post takes the loop's lock and may wake a thread
// asleep in epoll; under load that was about three futex calls per
// request. With a loop per thread, a request whose socket, task and
// wake-ups sit on one loop never leaves its thread. The price is balance:
// work is spread by where tasks and connections are placed (servers hand
// accepted connections to the loops in turn), not stolen by idle threads.
// So that one busy connection (an RPC peer multiplexing its calls) does
// not keep to one thread, a loop with more than 8 tasks beyond the next
// loop's hands its new tasks over; each such request then costs a wake-up
// of the other loop, and its reply one back.
//
// Why tasks at all: request paths wait on MySQL, Redis, Kafka and other
// services far longer than they compute. A thread per waiting request
// costs a kernel sleep and wake-up per wait and caps concurrency at the
// pool size; a task costs a user-space switch and a stack.
//
//   task::Runtime rt({.threads = 4});
//   rt.Spawn([] {
//     task::SleepFor(std::chrono::milliseconds(10));  // suspends, never blocks
//   });
//   rt.Shutdown(std::chrono::seconds(5));  // waits for every task
//
// Rules for code that runs on a task:
// - No thread-blocking wait on a runtime thread (std::mutex held for long,
//   std::condition_variable, std::future::get, poll(), sleep_for, a
//   blocking socket): wait through this package's primitives, which suspend
//   the task. Short std::mutex sections that never wait are fine. With the
//   runtime on one thread a hidden blocking wait shows up as a hang.
// - No lock held across a suspension: it would stall every other task of
//   the loop, or deadlock with one of them; a task::Mutex may be held
//   across one.
// - No thread-local read on both sides of a suspension: copy what is needed
//   first. Tasks resume on their home thread today, but that is the
//   scheduler's choice to make, not something code may lean on.
// - Output that may block (a slow pipe, a rename) belongs on a thread of its
//   own, never on a runtime thread.
// - A task must not let an exception escape: the process ends with the
//   exception's text.
//
// Stacks: `stack_size` bytes each (default 256 KiB; 2 MiB in unoptimised
// and sanitizer builds, see kDefaultStackSize) with an inaccessible guard
// of 64 KiB below, so an overflow faults at once: the project is built
// with -fstack-clash-protection, so even a frame larger than the guard
// touches it before anything below. The fault is reported as
// "task stack overflow" on standard error before the process ends. Freed
// stacks are kept for reuse up to `cached_stacks`.
//
// Each stack costs two of the process's vm.max_map_count mappings, so a
// runtime holds at most `max_stacks` tasks at once (default: StackBudget(),
// shared by the whole process), and a stack never missing ends the process.
// A task reserves its stack when spawned, and the stack itself is taken
// when the task first runs: a burst of short tasks still reuses a few
// cached stacks instead of mapping one each, and the reservation costs an
// atomic add and subtract per task. Beyond the limit, TrySpawn refuses
// (ErrNoStack) and Spawn queues the task until another ends. A reserved
// task that finds no stack mapped (the system out of memory) waits and
// tries again. Servers keep their caps on requests in flight below it.
//
// Every primitive here also works on a plain thread (it then blocks that
// thread), so callers need not know where they run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "libs/errors/error.h"

namespace sharesrv::task {

using Clock = std::chrono::steady_clock;

// Environment variable that sets the default thread count of every runtime
// (a positive number); unset, the CPUs the process may use.
inline constexpr const char* kThreadsEnv = "SHARESRV_TASK_THREADS";

// The default stack of a task. The deepest request path, a JSON body nested
// at its cap, takes about 100 KiB in an optimised build. Unoptimised builds
// (the sanitizer builds among them) have far larger frames, and ASan pads
// each with red zones: the same body takes up to 1.5 MiB there, so they
// get more.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultStackSize = 2 * 1024 * 1024;
#else
inline constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

struct RuntimeOptions {
  // Threads that run tasks, each with an event loop of its own. Default: 0, the value of
  // SHARESRV_TASK_THREADS, else the CPUs the process may use (its affinity
  // mask).
  size_t threads = 0;
  // Usable stack of each task, rounded up to whole pages. Default:
  // kDefaultStackSize.
  size_t stack_size = kDefaultStackSize;
  // Freed stacks kept for reuse. Default: 256.
  size_t cached_stacks = 256;
  // Tasks holding a stack at once (started and not ended); within
  // StackBudget() for the whole process. Default: 0, StackBudget().
  size_t max_stacks = 0;
};

// Stacks the process may hold, two mappings each: three eighths of
// vm.max_map_count, read at first use (24,573 at the kernel's default of
// 65,530). Caps on tasks in flight are sized below it.
size_t StackBudget();

class Runtime;

// What Shutdown returns when tasks were still running at its deadline.
extern const errors::Error ErrTasksRunning;
// What TrySpawn returns when every stack the runtime may hold is taken.
extern const errors::Error ErrNoStack;

// Something that can be parked and unparked: a task, or a plain thread.
// Unpark may come before Park (it is then remembered, once) and may be
// spurious: every waiter rechecks its condition after Park returns.
class Parker {
 public:
  virtual ~Parker() = default;
  virtual void Unpark() = 0;
};

// Wakes one parked task or thread; cheap to copy, callable from any thread
// at any time, also after the waiter has moved on (a spurious wake-up).
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<Parker> p) : p_(std::move(p)) {}
  void Wake() const {
    if (p_) p_->Unpark();
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::shared_ptr<Parker> p_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  // Shutdown with a 5 s deadline when still running; tasks still parked
  // then are leaked, never destroyed under their own feet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `fn` as a new task, from any thread. Never waits: the task is
  // queued on the calling runtime thread's loop, or on the next loop in
  // turn from any other thread. Not after Shutdown has returned.
  void Spawn(std::function<void()> fn);
  // The same, the task starting in class `cls` (class.h), so that it is
  // queued in that class's lane from its first run.
  void Spawn(std::function<void()> fn, std::string_view cls);
  // Spawn, checked: ErrNoStack, and nothing started, when the runtime holds
  // `max_stacks` tasks (or the process its StackBudget()). The spawner then
  // waits as at its own cap: a task ending frees a stack.
  [[nodiscard]] errors::Error TrySpawn(std::function<void()> fn, std::string_view cls = {});

  // Tasks started and not yet ended.
  size_t Live() const;
  size_t Threads() const;
  const RuntimeOptions& Options() const { return opts_; }

  // The calling runtime thread's own event loop, else (a task of another
  // runtime, a plain thread) the first loop. For sockets and timers whose
  // completions wake tasks: on a task it is the task's home loop, so a
  // completion there wakes the task without leaving the thread.
  boost::asio::io_context& Io();
  // The next loop in turn, from any thread: for spreading objects that
  // live long and start tasks (accepted connections) over the threads.
  boost::asio::io_context& NextIo();
  // Io()'s loop, kept alive by the pointer (an object registered with it
  // may outlive the Runtime object).
  std::shared_ptr<boost::asio::io_context> SharedIo();
  // Whether `io` is one of this runtime's loops.
  bool Owns(const boost::asio::io_context& io) const;

  // Waits until every task has ended or `wait` passes, then stops every
  // event loop and joins its thread. Tasks may still be spawned while it
  // waits (a request finishing its work). ErrTasksRunning when tasks
  // remained. Call once, from a thread outside the runtime.
  errors::Error Shutdown(std::chrono::milliseconds wait);

  // The runtime of the calling task, or null on a plain thread.
  static Runtime* Current();

 private:
  friend class TaskImpl;
  struct Impl;
  errors::Error SpawnReserved(std::function<void()> fn, std::string_view cls, bool wait);

  RuntimeOptions opts_;
  // Shared with every task, so that a task leaked by a Shutdown that timed
  // out never reaches freed memory.
  std::shared_ptr<Impl> impl_;
};

// True on a task.
bool InTask();
// True on a thread of any Runtime, on a task or between tasks (a socket
// or timer handler): a thread that must not block.
bool OnRuntimeThread();

// A waker for the calling task or, on a plain thread, for that thread.
Waker CurrentWaker();

// Parks the calling task (or thread) until woken, or until `deadline`
// passes. Returns false when the deadline passed first. May return early
// (a spurious or stale wake-up): callers loop on their condition.
bool ParkUntil(Clock::time_point deadline);
void Park();

// Suspends the calling task (or thread) for `d` / until `t`.
void SleepFor(Clock::duration d);
void SleepUntil(Clock::time_point t);

// Lets other queued tasks run, then resumes the caller. No-op off a task.
void Yield();

}  // namespace sharesrv::task
