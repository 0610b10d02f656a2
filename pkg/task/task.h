#pragma once
// Lightweight tasks: stackful fibers scheduled M:N on a few threads, so that
// code that reads as blocking (a statement, a Redis command, an RPC reply)
// suspends its task instead of putting a thread to sleep.
//
// How it works. A Runtime owns `threads` threads (default: the CPUs the
// process may use), each the home thread of an Asio event loop of its own.
// Each task is a Boost.Context fiber with its own stack and a home loop it
// never leaves: Spawn from a runtime thread homes the task on that
// thread's loop (unless that loop has more than 8 tasks beyond the next
// loop in turn and more than 8 of the task's class: then on that one),
// from anywhere else on the next loop in turn. A task woken (or started) joins its home loop's ready queue; the
// loop's driver (its home thread, see below for the exception) switches
// onto the task's stack, and when the task parks it switches back and goes
// on with the next ready task, or with the loop's other handlers (socket
// completions, timers). A wake-up from any other thread (another loop, a
// Kafka poller, a plain std::thread) queues the task and wakes the home
// loop; it never switches stacks on the waking thread. Socket I/O, timers
// and wake-ups all flow through the loops, so a task waiting on I/O costs
// no thread.
//
// Handing a loop over. A task that computes (a large body to decode, a
// long handler) holds its thread; on a loop with only one thread, the
// loop's other tasks, sockets and timers would wait for it. So a loop is
// handed to another thread while its driver runs one task for longer than
// `handover_after` (default 2 ms): a watcher thread per runtime sees the
// run's start (an atomic per loop), takes the loop from that driver and
// queues it for a spare thread, which then drives the loop (its ready
// tasks, handlers, sockets and timers) while the long task keeps the
// thread it runs on. When the long task suspends, its home thread asks
// for its loop back and gets it once the spare has finished the handler
// it is in; a spare's own long task is handed over the same way. Exactly
// one thread at a time runs a loop's handlers, so code on handlers needs
// no more locking than before; what changes is which thread that is.
// One spare waits from the start, more start on need, at most max(4, 2 x
// `threads`) (a loop waits for its home thread beyond that), kept until
// Shutdown. While loops are not busy nothing is handed over, and a request
// whose socket, task and wake-ups sit on one loop stays on its thread.
// Like Go's hand-off of a processor from a thread held in a system call,
// it moves a whole loop rather than single tasks: a loop's queue, timers
// and sockets keep one owner at a time, and nothing is stolen task by task.
// What this settles:
// - A loop's deadlines (its parked tasks' shared timer) are kept under a
//   lock, uncontended but for a hand-over: a task held past one may park
//   with a deadline on the home thread while the spare runs the timer.
// - Runtime::Io() is the loop the calling thread drives or is held on (on
//   a task, the task's home loop), so WaitFd, FdWatch, the MySQL pool's
//   PreferLocal and the RPC client's connection per loop still find the
//   task's own loop; what they register with it is Asio's, safe to use
//   from a thread other than its driver, which is all such a task does.
// - Loop::Run keeps its queue marked as being run while its task runs; the
//   hand-over queues a fresh Run for the spare, the held one ends untouched.
// - Two tasks of one loop may run at once (one held past a hand-over): what
//   tasks share, per loop or not, is locked as between loops.
// - A task posts to the loop's shared queue, never to its thread's private
//   one (Asio keeps a handler's `defer` there until the handler returns, no
//   wake-up then): a task's `asio::defer` to a loop or strand waits while it
//   holds its thread past a hand-over, and a spare that lets go of a loop
//   taken from it wakes the loop's new driver, maybe asleep in epoll.
//
// Ready tasks run fairly by class (class.h: the RPC method or HTTP route a
// request's task serves): a lane per class, one task from each lane in
// turn, and the sockets polled again at least every 100 µs of running
// tasks. A burst of one method's requests then delays another method's
// wake-up by about one task run of each busy class, not by every task the
// burst has queued. A class with no task queued (a quiet method) is
// served first: its task, started or woken, runs next, like a "next" slot;
// to bound what that costs the busy classes, only one such jump is taken
// between two tasks run in their turn (a busy class then waits at most
// twice as many runs for its turn), and a task that yields or was woken
// while it ran goes to the back.
//
// Why a loop per thread rather than one loop shared by every thread: with
// a shared loop each post takes the loop's lock and may wake a thread
// asleep in epoll; under load that was about three futex calls per
// request. With a loop per thread, a request whose socket, task and
// wake-ups sit on one loop never leaves its thread. The price is balance:
// work is spread by where tasks and connections are placed (servers hand
// accepted connections to the loops in turn), not stolen task by task; only
// a loop held by a long task moves, whole, to a spare thread.
// So that one busy connection (an RPC peer multiplexing its calls) does
// not keep to one thread, a loop with more than 8 tasks beyond the next
// loop's hands its new tasks over; each such request then costs a wake-up
// of the other loop, and its reply one back. Only tasks of a class with
// more than 8 tasks on the loop move (a count per class and loop, by the
// class named at Spawn): a quiet method's request read beside another
// method's burst starts on its own loop, not behind the other loop's
// wake-up and current run.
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
//   first. A task resumes on whichever thread drives its home loop then: a
//   spare, after a hand-over. The same holds for anything cached from a
//   thread-local (a pointer to a per-thread object): its thread may run
//   other tasks that replace or reuse it while the task is suspended.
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
// (ErrNoStack) and Spawn queues the task until a task of any runtime gives
// a stack back. A reserved task that finds no stack mapped (the system out
// of memory) waits and tries again. Servers keep caps below the limit.
//
// Every primitive here also works on a plain thread (it then blocks that
// thread), so callers need not know where they run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "libs/errors/error.h"

// Declared only: most users of tasks never touch a loop, and the whole of
// Asio costs each file that includes it seconds to compile.
namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace sharesrv::task {

using Clock = std::chrono::steady_clock;

// Environment variable that sets the default thread count of every runtime
// (a positive number); unset, the CPUs the process may use.
inline constexpr const char* kThreadsEnv = "SHARESRV_TASK_THREADS";

// Set to 0, turns hand-overs off in runtimes that do not set handover_after
// (the ASan suite's one-thread run, where a hidden blocking wait must hang);
// any other value, or none, keeps them on. A test whose premise is one loop
// running one task at a time says so: handover_after = 0 in its runtime.
inline constexpr const char* kHandoverEnv = "SHARESRV_TASK_HANDOVER";

// The default stack of a task. The deepest request path, a JSON body nested
// at its cap, takes about 100 KiB in an optimised build. Unoptimised builds
// (the sanitizer builds among them) have far larger frames, and ASan pads
// each with red zones: the same body takes up to 1.5 MiB there, so they
// get more.
// The hand-over and stall thresholds are larger there too: the same code
// runs several times slower.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultStackSize = 2 * 1024 * 1024;
inline constexpr Clock::duration kDefaultHandoverAfter = std::chrono::milliseconds(10);
inline constexpr Clock::duration kDefaultStallAfter = std::chrono::seconds(1);
#else
inline constexpr size_t kDefaultStackSize = 256 * 1024;
inline constexpr Clock::duration kDefaultHandoverAfter = std::chrono::milliseconds(2);
inline constexpr Clock::duration kDefaultStallAfter = std::chrono::milliseconds(20);
#endif
// RuntimeOptions::handover_after when not set: kDefaultHandoverAfter, or
// never with SHARESRV_TASK_HANDOVER=0.
inline constexpr Clock::duration kHandoverDefault = Clock::duration(-1);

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
  // How long a loop's driver may run one task before the loop is handed to
  // a spare thread; zero: never (no watcher thread). Default
  // (kHandoverDefault): kDefaultHandoverAfter, or never with
  // SHARESRV_TASK_HANDOVER=0.
  Clock::duration handover_after = kHandoverDefault;
  // A task run (start to suspension) at least this long is reported as a
  // stall (stall.h); zero: never. Default: kDefaultStallAfter.
  Clock::duration stall_after = kDefaultStallAfter;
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
  // Loops handed over to a spare thread so far (see the top of this file).
  uint64_t Handovers() const;

  // The loop the calling runtime thread drives (or is held on by a long
  // task), else (a task of another runtime, a plain thread) the first loop.
  // For sockets and timers whose completions wake tasks: on a task it is
  // the task's home loop, so a completion there wakes the task without
  // leaving the loop's thread.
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
