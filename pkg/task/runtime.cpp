#include <sched.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/intrusive/slist.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/task/class.h"
#include "pkg/task/local.h"
#include "pkg/task/outside.h"
#include "pkg/task/run_stamp.h"
#include "pkg/task/stack.h"
#include "pkg/task/stall.h"
#include "pkg/task/task.h"

namespace sharesrv::task {

namespace asio = boost::asio;
namespace ctx = boost::context;

inline constexpr errors::Node kTasksRunning{"tasks still running at the shutdown deadline"};
constinit const errors::Error ErrTasksRunning{&kTasksRunning};
inline constexpr errors::Node kNoStack{"no task stack left"};
constinit const errors::Error ErrNoStack{&kNoStack};

size_t StackBudget() {
  return detail::ProcessStackBudget();
}

namespace {

// A parked task's deadline, on that task's stack while it waits.
struct DeadlineEntry : boost::intrusive::set_base_hook<> {
  Clock::time_point at;
  Parker* task;
  bool fired = false;  // taken off the set by the timer; guarded by the loop's deadline_mu
};
struct EarlierDeadline {
  bool operator()(const DeadlineEntry& a, const DeadlineEntry& b) const { return a.at < b.at; }
};
using DeadlineSet =
    boost::intrusive::multiset<DeadlineEntry, boost::intrusive::compare<EarlierDeadline>>;

// How many more tasks a runtime thread's own loop may have than the next
// loop in turn before a task it spawns goes to that loop instead: requests
// of one busy connection (all read on one loop) then spread over the
// threads, while a light load keeps each request on the thread that read it.
// Only a task of a class with more than kSpawnSlack tasks on the loop
// moves: a quiet method's request (one call at a time on its connection)
// stays where it was read beside another method's burst, rather than
// waiting for the other loop's wake-up and its current run.
constexpr int64_t kSpawnSlack = 8;

// How long a loop runs ready tasks before it lets its event loop poll the
// sockets again: a socket's answer that wakes a task of a quiet class is
// seen within this (plus one task's run), not after every queued task.
constexpr auto kRunSlice = std::chrono::microseconds(100);

// How often the watcher looks at the loops: every kWatchMin while a task is
// running on one of them, backing off to kWatchMax while none is. A long
// task is then seen within kWatchMax plus the hand-over time; an idle
// runtime pays 500 short wake-ups a second (a few microseconds each).
constexpr auto kWatchMin = std::chrono::milliseconds(1);
constexpr auto kWatchMax = std::chrono::milliseconds(2);

// Loop::run_since when no task is running, and once the loop was handed
// over while one ran.
constexpr int64_t kNotRunning = 0;
constexpr int64_t kHandedOver = -1;

int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The calling thread's identity as a loop's driver.
thread_local char t_driver_tag;
const void* Me() {
  return &t_driver_tag;
}

}  // namespace

// A task as it waits in a loop's ready queue (a base of the task itself: a
// task is queued at most once at a time, so queueing allocates nothing).
struct ReadyNode : boost::intrusive::slist_base_hook<> {};

// The ready tasks of one class on one loop, first come first run.
struct Lane : boost::intrusive::list_base_hook<> {
  boost::intrusive::slist<ReadyNode, boost::intrusive::cache_last<true>> tasks;
  bool jumped = false;  // joined the turns at the front; guarded by the loop's ready_mu
};

// One event loop, its home thread, and whichever thread drives it while
// the home thread is held by a long task (task.h, "Handing a loop over").
struct Loop {
  Loop(const void* o, size_t i, const RuntimeOptions& opts)
      : owner(o), index(i), stall_after(opts.stall_after) {}

  // io_context::shutdown is protected; the runtime shuts every loop down
  // before destroying any, so that a handler dropped by one loop may still
  // hold an object registered with another. Not built for one thread only:
  // while a loop is handed over, its home thread is still inside a handler
  // of it, and what that thread's task posts must reach the queue the other
  // thread serves (a loop built for one thread keeps such posts to itself).
  struct Context : asio::io_context {
    using asio::io_context::shutdown;
  };

  const void* owner;  // the runtime's Impl
  size_t index;
  Context io;
  std::thread thread;
  const Clock::duration stall_after;
  std::atomic<int64_t> tasks{0};  // homed here and not ended; for placing spawns
  // The same by the class each was spawned in (its lane).
  std::array<std::atomic<int32_t>, detail::kLanes> class_tasks{};
  // The peer a spawn here compares with. Atomic only because a task held
  // past a hand-over spawns beside the loop's new driver; a lost step of
  // the turn is harmless.
  std::atomic<size_t> next_peer{0};

  // Who runs the loop's handlers. Exactly one thread at a time, its driver:
  // the home thread, or while that is held by a long task, a spare that
  // took the loop over. run_since is when the driver started the task it
  // runs (Ticks), kNotRunning between tasks; the watcher swaps an old one
  // for kHandedOver, under claim_mu, as it takes the loop from its driver.
  std::atomic<int64_t> run_since{kNotRunning};
  std::mutex claim_mu;
  std::condition_variable claim_cv;  // notified when driver becomes null
  const void* driver = nullptr;      // guarded by claim_mu; null: nobody drives
  bool want_back = false;            // guarded by claim_mu: the home thread waits for it
  bool vacant_queued = false;        // guarded by the runtime's lend_mu

  // Deadlines of the loop's parked tasks share one timer, armed for the
  // earliest. A wait that ends before its deadline only leaves the set; the
  // timer is moved only for an earlier deadline, so a stream of waits with
  // deadlines seconds ahead costs no timer system call each. A task adds
  // and removes its own entry, the timer's handler takes due ones off. The
  // lock is uncontended but for a hand-over: a task held past one parks on
  // the home thread while the loop's new driver runs the timer's handler.
  std::mutex deadline_mu;
  DeadlineSet deadlines;                               // guarded by deadline_mu
  asio::steady_timer deadline_timer{io};               // guarded by deadline_mu
  Clock::time_point armed = Clock::time_point::max();  // guarded by deadline_mu

  // Tasks ready to run, one lane per class (class.h), and the lanes that
  // have tasks in the order they take turns: one task from the lane in
  // front, then that lane goes to the back if it has more. A lane that
  // gets its first task (a quiet class) joins at the front, so that its
  // task runs next rather than after one task of each busy class; but
  // only once between two tasks run in their regular turn (front_open),
  // so that quiet classes waking each other cannot starve the busy ones:
  // a lane waits at most twice as many runs for its turn. A task that
  // yields, or was woken while it ran, joins at the back. Wake-ups come
  // from any thread, hence the lock (held for a few pointer moves); the
  // tasks run on this loop's thread from one handler, Run, queued while
  // any are ready. Bound: a task is queued at most once, by its own node
  // (no allocation), and the servers cap the tasks in flight.
  std::mutex ready_mu;
  std::array<Lane, detail::kLanes> lanes;  // guarded by ready_mu
  boost::intrusive::list<Lane> turns;      // guarded by ready_mu
  bool run_queued = false;                 // guarded by ready_mu
  bool front_open = true;                  // guarded by ready_mu

  // `jump`: the task may take the front of the turns (a start or a
  // wake-up, not a yield).
  void Ready(ReadyNode& n, uint32_t lane, bool jump) {
    bool queue_run;
    {
      std::lock_guard lk(ready_mu);
      Lane& l = lanes[lane < lanes.size() ? lane : 0];
      if (l.tasks.empty()) {
        if (jump && front_open && !turns.empty()) {
          turns.push_front(l);
          l.jumped = true;
          front_open = false;
        } else {
          turns.push_back(l);
        }
      }
      l.tasks.push_back(n);
      queue_run = !run_queued;
      run_queued = true;
    }
    // From a plain handler of this loop it queues behind that handler (no
    // lock, no wake-up). From a task it goes to the loop's shared queue: the
    // task may be one that holds its thread past a hand-over, and what it
    // defers would wait for it to suspend. From any other thread it wakes
    // the loop.
    if (!queue_run) return;
    if (InTaskHere()) {
      asio::post(io, [this] { Run(); });
    } else {
      asio::defer(io, [this] { Run(); });
    }
  }

  static bool InTaskHere();  // after TaskImpl

  // After the watcher took the loop from a driver inside Run: that Run
  // ends without touching the queue again, so one is queued afresh for the
  // next driver when tasks are waiting.
  void RequeueRun() {
    bool queue_run;
    {
      std::lock_guard lk(ready_mu);
      queue_run = !turns.empty();
      run_queued = queue_run;
    }
    if (queue_run) asio::post(io, [this] { Run(); });
  }

  // On the thread whose Run found the loop taken over while its task ran.
  // A spare just leaves once the handler returns. The home thread is deep
  // in this loop's run(), which it may only go on with as the driver: it
  // asks for the loop back and waits until the spare has finished the
  // handler it is in.
  void HandedOver();
  // A spare's turn at the loop, until the home thread wants it back, the
  // watcher takes it on again, or the loop stops.
  void Drive();

  ReadyNode* NextReadyLocked() {
    if (turns.empty()) return nullptr;
    Lane& l = turns.front();
    turns.pop_front();
    front_open = !l.jumped;
    l.jumped = false;
    ReadyNode& n = l.tasks.front();
    l.tasks.pop_front();
    if (!l.tasks.empty()) turns.push_back(l);
    return &n;
  }

  void Run();  // after TaskImpl

  void AddDeadline(DeadlineEntry& e) {
    std::lock_guard lk(deadline_mu);
    deadlines.insert(e);
    if (e.at < armed) Arm(e.at);
  }

  void RemoveDeadline(DeadlineEntry& e) {
    std::lock_guard lk(deadline_mu);
    if (!e.fired) deadlines.erase(deadlines.iterator_to(e));
  }

  // With deadline_mu held.
  void Arm(Clock::time_point at) {
    armed = at;
    deadline_timer.expires_at(at);  // a wait still pending ends as aborted
    deadline_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) DeadlinesDue();
    });
  }

  void DeadlinesDue() {
    // Held while waking: a woken task leaves RemoveDeadline, and its entry's
    // frame, only after this lets go.
    std::lock_guard lk(deadline_mu);
    armed = Clock::time_point::max();
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->at <= now) {
      DeadlineEntry& e = *deadlines.begin();
      deadlines.erase(deadlines.begin());
      e.fired = true;
      e.task->Unpark();  // only queues the resume, on this loop
    }
    if (!deadlines.empty()) Arm(deadlines.begin()->at);
  }
};

namespace {
// The loop the calling thread runs, or null on a thread outside every
// runtime. A spare names the loop it drives; the home thread keeps naming
// its loop while a task holds it past a hand-over.
thread_local Loop* t_loop = nullptr;
// The loop the calling thread is the home thread of, or null.
thread_local Loop* t_home = nullptr;
}  // namespace

class TaskImpl;

struct Runtime::Impl {
  Impl(const RuntimeOptions& opts)
      : stacks(std::make_shared<detail::StackPool>(opts.stack_size, opts.cached_stacks,
                                                   opts.max_stacks)),
        handover_after(opts.handover_after),
        max_spares(std::max<size_t>(4, 2 * opts.threads)) {}

  ~Impl() {
    for (auto& l : loops) l->io.shutdown();
  }

  // Declared first, so destroyed last: handlers still queued on a loop may
  // hold the last reference to a task and free its stack.
  // Shared with every stack's allocator too: a fiber may hand its stack
  // back after the last reference to this Impl is gone.
  std::shared_ptr<detail::StackPool> stacks;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_spawn{0};  // round-robin for Spawn from outside
  std::atomic<size_t> next_io{0};     // round-robin for NextIo
  std::atomic<size_t> live{0};
  std::mutex mu;
  std::condition_variable idle;  // notified when live drops to 0
  // Tasks spawned without a stack reservation, started in order as tasks
  // end. Bounded by what spawners hold back: servers stop at their caps.
  std::mutex waiting_mu;
  std::deque<std::shared_ptr<TaskImpl>> waiting;  // guarded by waiting_mu
  std::atomic<size_t> waiting_count{0};

  // Starts waiting tasks while reservations can be had. Called after a
  // task joins `waiting` and after a reservation is given back: whichever
  // comes second sees the other (both sides are sequentially consistent).
  void StartWaiting();
  // The process's stack budget is shared by every runtime: a task waiting
  // here may need a stack another runtime gives back. AwaitStackAnywhere
  // (after a task joined `waiting`, before StartWaiting) makes every task
  // end in the process look here; StackGivenBack, after a reservation is
  // given back, starts what waits here and in the other runtimes.
  void AwaitStackAnywhere(const std::shared_ptr<Impl>& self);
  void StackGivenBack();
  struct StackWaiters;
  static StackWaiters& Waiters();

  // Handing loops over (task.h). The watcher takes a loop from a driver
  // whose task has run longer than handover_after and queues it in
  // `vacant`; a spare thread takes it from there. Bounds: a loop is queued
  // at most once (vacant_queued), and there are at most max_spares spares:
  // one started with the watcher (a first hand-over would otherwise wait
  // for a thread to be created), the others on need; kept until Shutdown.
  const Clock::duration handover_after;
  const size_t max_spares;
  std::atomic<uint64_t> handovers{0};
  std::thread watcher;
  std::mutex lend_mu;
  std::condition_variable spare_cv;  // a loop queued, or stopping
  std::condition_variable watch_cv;  // stopping
  std::deque<Loop*> vacant;          // guarded by lend_mu
  std::vector<std::thread> spares;   // guarded by lend_mu
  size_t idle_spares = 0;            // guarded by lend_mu
  bool stopping = false;             // guarded by lend_mu

  void Watch();
  void HandOver(Loop& l, int64_t since);
  void Spare();

  // The calling thread's loop when it is one of this runtime's, else null.
  Loop* Own() const { return t_loop != nullptr && t_loop->owner == this ? t_loop : nullptr; }

  void TaskEnded() {
    detail::g_live_tasks.fetch_sub(1, std::memory_order_relaxed);
    if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lk(mu);
      idle.notify_all();
    }
  }
};

namespace {

// States of a task's parking. A wake-up that finds the task running (or
// about to park) leaves kNotified, which the next Park consumes.
enum : int { kRunning = 0, kNotified = 1, kParking = 2, kParked = 3 };

// How long a task that found no stack to map waits before trying again.
constexpr std::chrono::milliseconds kStackRetry{10};

}  // namespace

namespace {

// A run's stamp (run_stamp.h): a count per thread, in a range of its own
// per thread, so that no two runs anywhere share one without a shared
// counter's cache line going from thread to thread at every switch.
uint64_t NextRunStamp() {
  static std::atomic<uint64_t> threads{0};
  constexpr int kRunBits = 40;  // 10^12 runs per thread before the next range
  thread_local uint64_t next = (threads.fetch_add(1, std::memory_order_relaxed) + 1) << kRunBits;
  return ++next;
}

}  // namespace

class TaskImpl final : public Parker,
                       public ReadyNode,
                       public std::enable_shared_from_this<TaskImpl> {
 public:
  TaskImpl(Runtime* rt, std::shared_ptr<Runtime::Impl> impl, Loop* home, std::function<void()> fn,
           std::string_view cls, uint32_t lane)
      : rt_(rt), impl_(std::move(impl)), home_(home), fn_(std::move(fn)), class_(cls),
        spawn_lane_(lane), lane_(lane) {}

  // The stack is taken when the task first runs, on a runtime thread: a
  // burst of short tasks then reuses a few cached stacks instead of
  // mapping one each.
  void Start() {
    self_ = shared_from_this();
    Post();
  }

  void Unpark() override {
    int s = state_.load(std::memory_order_acquire);
    for (;;) {
      switch (s) {
        case kNotified:
          return;
        case kRunning:
        case kParking:
          if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
          break;
        case kParked:
          if (state_.compare_exchange_weak(s, kRunning, std::memory_order_acq_rel)) {
            Post();
            return;
          }
          break;
      }
    }
  }

  // On the task: parks unless a wake-up is pending.
  void Park() {
    int s = kNotified;
    if (state_.compare_exchange_strong(s, kRunning, std::memory_order_acq_rel)) return;
    s = kRunning;
    if (!state_.compare_exchange_strong(s, kParking, std::memory_order_acq_rel)) {
      state_.store(kRunning, std::memory_order_release);  // woken meanwhile
      return;
    }
    SwitchOut();
  }

  // On the task: back of the queue. A wake-up pending from before, or
  // one that comes while it waits its turn, stays for the next Park.
  void Yield() {
    yielding_ = true;
    SwitchOut();
  }

  Runtime* rt() const { return rt_; }
  Loop& home() const { return *home_; }
  const std::string& class_name() const { return class_; }
  void* local() const { return local_; }
  void set_local(void* p) { local_ = p; }
  uint64_t stamp() const { return stamp_; }
  void set_class(std::string_view cls) {
    class_.assign(cls);
    lane_.store(detail::LaneOf(cls), std::memory_order_relaxed);
  }

  // A handler on a runtime thread: runs the task until it parks or ends.
  // `start` is about now; returns when the run ended. A run longer than
  // `stall_after` is reported (stall.h).
  Clock::time_point Resume(Clock::time_point start, Clock::duration stall_after) {
    if (!started_) {
      try {
        fiber_ = ctx::fiber(std::allocator_arg, detail::PoolRef{impl_->stacks, &guard_},
                            [this](ctx::fiber&& back) { return Body(std::move(back)); });
      } catch (const std::bad_alloc&) {
        // Reserved, yet the system maps no stack now (memory, or mappings
        // taken outside the runtime): the task waits and tries again, as
        // at a cap, instead of ending the process.
        auto retry = std::make_shared<asio::steady_timer>(home_->io, kStackRetry);
        retry->async_wait(
            [retry, self = self_](const boost::system::error_code&) { self->Post(false); });
        return Clock::now();
      }
      started_ = true;
    }
    current = this;
    stamp_ = NextRunStamp();
    detail::SetCurrentGuard(guard_, guard_ + detail::GuardSize());
    fiber_ = std::move(fiber_).resume();
    current = nullptr;
    detail::SetCurrentGuard(nullptr, nullptr);
    const auto end = Clock::now();
    if (stall_after > Clock::duration::zero() && end - start >= stall_after) {
      detail::NoteStall(class_, end - start);
    }
    if (!fiber_) {
      // A finished task never posts again, so it lets go of the runtime: a
      // late timer handler still holding the task then keeps no cycle
      // through the event loop alive.
      auto self = std::move(self_);
      auto impl = std::move(impl_);
      home_->tasks.fetch_sub(1, std::memory_order_relaxed);
      home_->class_tasks[spawn_lane_].fetch_sub(1, std::memory_order_relaxed);
      impl->stacks->Release();
      impl->StackGivenBack();
      impl->TaskEnded();
      return end;
    }
    if (yielding_) {
      yielding_ = false;
      Post(false);
      return end;
    }
    int s = kParking;
    if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) {
      // Woken while parking: it has just run, so it runs again after the
      // others.
      state_.store(kRunning, std::memory_order_release);
      Post(false);
    }
    return end;
  }

  static thread_local TaskImpl* current;

 private:
  ctx::fiber Body(ctx::fiber&& back) {
    back_ = std::move(back);
    try {
      fn_();
    } catch (const std::exception& e) {
      fprintf(stderr, "task: uncaught exception: %s\n", e.what());
      std::abort();
    } catch (...) {
      fprintf(stderr, "task: uncaught exception\n");
      std::abort();
    }
    fn_ = nullptr;  // what it captured ends on the task's own stack
    return std::move(back_);
  }

  void SwitchOut() { back_ = std::move(back_).resume(); }

  // Queues the task on its home loop, in its class's lane (`jump`: see
  // Loop::Ready). Until it has run, the task is kept alive by self_ (a
  // task queued has not ended).
  void Post(bool jump = true) { home_->Ready(*this, lane_.load(std::memory_order_relaxed), jump); }

  Runtime* rt_;
  std::shared_ptr<Runtime::Impl> impl_;
  Loop* home_;  // owned by *impl_; the task runs on its thread only
  std::function<void()> fn_;
  std::shared_ptr<TaskImpl> self_;  // alive until the body ends
  ctx::fiber fiber_;                // into the task, while it is not running
  ctx::fiber back_;                 // out of the task, while it runs
  std::atomic<int> state_{kRunning};
  const char* guard_ = nullptr;  // lowest page of the stack
  bool started_ = false;         // only the thread running the task reads it
  bool yielding_ = false;        // set by the task, read where it switched back to
  std::string class_;            // see class.h; only the task itself uses it
  const uint32_t spawn_lane_;    // the lane it was spawned in, for Loop::class_tasks
  void* local_ = nullptr;        // see local.h; only the task itself uses it
  uint64_t stamp_ = 0;           // see run_stamp.h; set by the thread switching in
  // The lane of class_, read by whoever queues the task: set by the task
  // while it runs, read after it parked (or on its own thread).
  std::atomic<uint32_t> lane_{0};
};

void Loop::Run() {
  auto now = Clock::now();
  const auto until = now + kRunSlice;
  do {
    ReadyNode* n;
    {
      std::lock_guard lk(ready_mu);
      n = NextReadyLocked();
      if (n == nullptr) {
        run_queued = false;
        return;
      }
    }
    // The task may end here, and be freed: n is not touched again.
    const int64_t since = Ticks(now);
    run_since.store(since, std::memory_order_release);
    now = static_cast<TaskImpl*>(n)->Resume(now, stall_after);
    int64_t expect = since;
    if (!run_since.compare_exchange_strong(expect, kNotRunning, std::memory_order_acq_rel)) {
      HandedOver();
      return;
    }
  } while (now < until);
  // The slice is spent: let the loop poll its sockets and run their
  // handlers first, then go on (or find nothing left and stop).
  asio::defer(io, [this] { Run(); });
}

thread_local TaskImpl* TaskImpl::current = nullptr;

void Loop::HandedOver() {
  if (t_home != this) return;
  std::unique_lock lk(claim_mu);
  if (driver != nullptr) {
    want_back = true;
    asio::post(io, [] {});  // the spare may be waiting in epoll
    claim_cv.wait(lk, [&] { return driver == nullptr; });
    want_back = false;
  }
  driver = Me();
}

void Loop::Drive() {
  {
    std::lock_guard lk(claim_mu);
    if (driver != nullptr || want_back) return;  // taken back meanwhile
    driver = Me();
  }
  t_loop = this;
  bool taken = false;
  for (;;) {
    const size_t ran = io.run_one();
    std::lock_guard lk(claim_mu);
    if (driver != Me()) {  // taken on again while its task ran
      taken = true;
      break;
    }
    if (ran == 0 || want_back) {
      driver = nullptr;
      claim_cv.notify_all();
      break;
    }
  }
  t_loop = nullptr;
  // What the handler deferred to the loop (a task's `asio::defer`, to the
  // loop or to a strand on it) waited with this thread, and reached the
  // loop's queue only as the handler returned, without a wake-up: Asio
  // counts on the thread going on with the loop. It does not, and the
  // loop's new driver may be asleep in epoll since the hand-over; wake it.
  // (A home thread that asked for its loop back goes on with it itself,
  // and so does a home thread taking it on from a spare that leaves.)
  if (taken) asio::post(io, [] {});
}

void Runtime::Impl::HandOver(Loop& l, int64_t since) {
  {
    std::lock_guard lk(l.claim_mu);
    if (!l.run_since.compare_exchange_strong(since, kHandedOver, std::memory_order_acq_rel)) {
      return;  // that task has suspended meanwhile
    }
    l.driver = nullptr;
    l.claim_cv.notify_all();
  }
  handovers.fetch_add(1, std::memory_order_relaxed);
  l.RequeueRun();
  std::lock_guard lk(lend_mu);
  if (stopping) return;
  if (!l.vacant_queued) {
    l.vacant_queued = true;
    vacant.push_back(&l);
  }
  if (idle_spares == 0 && spares.size() < max_spares) {
    spares.emplace_back([this] { Spare(); });
  } else {
    spare_cv.notify_one();
  }
}

void Runtime::Impl::Spare() {
  detail::InstallAltStack();
  std::unique_lock lk(lend_mu);
  for (;;) {
    ++idle_spares;
    spare_cv.wait(lk, [&] { return stopping || !vacant.empty(); });
    --idle_spares;
    if (stopping) return;
    Loop* l = vacant.front();
    vacant.pop_front();
    l->vacant_queued = false;
    lk.unlock();
    l->Drive();
    lk.lock();
  }
}

void Runtime::Impl::Watch() {
  const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(handover_after).count();
  Clock::duration period = kWatchMin;
  std::unique_lock lk(lend_mu);
  while (!stopping) {
    watch_cv.wait_for(lk, period);
    if (stopping) break;
    lk.unlock();
    const int64_t now = Ticks(Clock::now());
    bool busy = false;
    for (auto& l : loops) {
      const int64_t since = l->run_since.load(std::memory_order_acquire);
      if (since <= kNotRunning) continue;
      busy = true;
      if (now - since >= after) HandOver(*l, since);
    }
    period = busy ? Clock::duration(kWatchMin) : std::min<Clock::duration>(period * 2, kWatchMax);
    lk.lock();
  }
}

namespace {

// The calling thread's task. Not inlined, so that a caller that suspends
// and resumes on another thread reads the new thread's variable instead of
// an address the compiler kept from before.
__attribute__((noinline)) TaskImpl* CurrentTask() {
  TaskImpl* t = TaskImpl::current;
  asm volatile("" ::: "memory");
  return t;
}

}  // namespace

bool Loop::InTaskHere() {
  return CurrentTask() != nullptr;
}

namespace {

// Parking for plain threads.
class ThreadParker final : public Parker {
 public:
  void Unpark() override {
    {
      std::lock_guard lk(mu_);
      permit_ = true;
    }
    cv_.notify_one();
  }
  bool ParkUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    bool woken = cv_.wait_until(lk, deadline, [&] { return permit_; });
    permit_ = false;
    return woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;  // guarded by mu_
};

const std::shared_ptr<ThreadParker>& ThisThreadParker() {
  thread_local auto parker = std::make_shared<ThreadParker>();
  return parker;
}

size_t AllowedCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// SHARESRV_TASK_THREADS, when a positive number: the default thread count.
// The test suite runs once more with it at 1, where a hidden thread-blocking
// wait on a runtime thread shows up as a hang.
size_t DefaultThreads() {
  if (const char* v = std::getenv(kThreadsEnv); v != nullptr && *v != '\0') {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end == '\0' && n > 0 && n <= 1024) return n;
  }
  return AllowedCpus();
}

// SHARESRV_TASK_HANDOVER=0 turns the default hand-over off.
Clock::duration DefaultHandoverAfter() {
  const char* v = std::getenv(kHandoverEnv);
  if (v != nullptr && std::string_view(v) == "0") return Clock::duration::zero();
  return kDefaultHandoverAfter;
}

}  // namespace

Runtime::Runtime(RuntimeOptions opts) : opts_(opts) {
  if (opts_.threads == 0) opts_.threads = DefaultThreads();
  if (opts_.handover_after < Clock::duration::zero()) opts_.handover_after = DefaultHandoverAfter();
  impl_ = std::make_shared<Impl>(opts_);
  detail::InstallOverflowHandler();
  for (size_t i = 0; i < opts_.threads; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>(impl_.get(), i, opts_));
  }
  for (auto& l : impl_->loops) {
    l->thread = std::thread([loop = l.get()] {
      detail::InstallAltStack();
      t_loop = loop;
      t_home = loop;
      {
        std::lock_guard lk(loop->claim_mu);
        loop->driver = Me();
      }
      auto work = asio::make_work_guard(loop->io);
      loop->io.run();
      t_loop = nullptr;
      t_home = nullptr;
    });
  }
  if (opts_.handover_after > Clock::duration::zero()) {
    impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
    std::lock_guard lk(impl_->lend_mu);
    impl_->spares.emplace_back([impl = impl_.get()] { impl->Spare(); });
  }
}

Runtime::~Runtime() {
  if (!impl_->loops.empty() && impl_->loops.front()->thread.joinable()) {
    (void)Shutdown(std::chrono::seconds(5));
  }
}

asio::io_context& Runtime::Io() {
  Loop* own = impl_->Own();
  return own != nullptr ? own->io : impl_->loops.front()->io;
}

asio::io_context& Runtime::NextIo() {
  auto& loops = impl_->loops;
  return loops[impl_->next_io.fetch_add(1, std::memory_order_relaxed) % loops.size()]->io;
}

std::shared_ptr<asio::io_context> Runtime::SharedIo() {
  return std::shared_ptr<asio::io_context>(impl_, &Io());
}

bool Runtime::Owns(const asio::io_context& io) const {
  for (auto& l : impl_->loops) {
    if (&l->io == &io) return true;
  }
  return false;
}

void Runtime::Spawn(std::function<void()> fn) {
  Spawn(std::move(fn), {});
}

void Runtime::Spawn(std::function<void()> fn, std::string_view cls) {
  (void)SpawnReserved(std::move(fn), cls, /*wait=*/true);
}

errors::Error Runtime::TrySpawn(std::function<void()> fn, std::string_view cls) {
  return SpawnReserved(std::move(fn), cls, /*wait=*/false);
}

// Runtimes with tasks waiting for a stack. The process's budget is shared,
// so a stack given back by one runtime may be the one another's waiting
// task needs: every task's end looks here (one atomic load while nobody
// waits). Entries are dropped once their runtime has nothing waiting.
struct Runtime::Impl::StackWaiters {
  std::mutex mu;
  std::vector<std::weak_ptr<Impl>> runtimes;  // guarded by mu
  std::atomic<size_t> count{0};               // runtimes.size()
};

Runtime::Impl::StackWaiters& Runtime::Impl::Waiters() {
  static auto* w = new StackWaiters;  // tasks may end during exit
  return *w;
}

void Runtime::Impl::AwaitStackAnywhere(const std::shared_ptr<Impl>& self) {
  StackWaiters& w = Waiters();
  std::lock_guard lk(w.mu);
  for (auto& r : w.runtimes) {
    if (r.lock() == self) return;
  }
  w.runtimes.push_back(self);
  w.count.fetch_add(1);
}

void Runtime::Impl::StackGivenBack() {
  if (waiting_count.load() > 0) StartWaiting();
  StackWaiters& w = Waiters();
  if (w.count.load() == 0) return;
  std::vector<std::shared_ptr<Impl>> others;
  {
    std::lock_guard lk(w.mu);
    for (size_t i = 0; i < w.runtimes.size();) {
      auto r = w.runtimes[i].lock();
      if (r == nullptr || r->waiting_count.load() == 0) {
        // Nothing waits there now; a task that joins its queue later
        // registers again (AwaitStackAnywhere, under the same lock).
        w.runtimes[i] = std::move(w.runtimes.back());
        w.runtimes.pop_back();
        w.count.fetch_sub(1);
        continue;
      }
      if (r.get() != this) others.push_back(std::move(r));
      ++i;
    }
  }
  for (auto& r : others) r->StartWaiting();
}

void Runtime::Impl::StartWaiting() {
  std::vector<std::shared_ptr<TaskImpl>> start;
  {
    std::lock_guard lk(waiting_mu);
    while (!waiting.empty() && stacks->TryReserve()) {
      start.push_back(std::move(waiting.front()));
      waiting.pop_front();
      waiting_count.fetch_sub(1);
    }
  }
  for (auto& t : start) t->Start();
}

errors::Error Runtime::SpawnReserved(std::function<void()> fn, std::string_view cls, bool wait) {
  const bool reserved = impl_->stacks->TryReserve();
  if (!reserved && !wait) {
    return errors::Wrapf(ErrNoStack, "{} tasks hold the runtime's stacks", impl_->stacks->Limit());
  }
  // From a runtime thread the task stays on that thread's loop, unless
  // the loop is busier than the next other loop in its turn by more than
  // kSpawnSlack; from anywhere else it takes the next loop in turn.
  auto& loops = impl_->loops;
  const uint32_t lane = detail::LaneOf(cls);
  Loop* home = impl_->Own();
  if (home == nullptr) {
    home = loops[impl_->next_spawn.fetch_add(1, std::memory_order_relaxed) % loops.size()].get();
  } else if (loops.size() > 1) {
    const size_t turn = (home->next_peer.load(std::memory_order_relaxed) + 1) % (loops.size() - 1);
    home->next_peer.store(turn, std::memory_order_relaxed);
    Loop* peer = loops[(home->index + 1 + turn) % loops.size()].get();
    if (home->tasks.load(std::memory_order_relaxed) >
            peer->tasks.load(std::memory_order_relaxed) + kSpawnSlack &&
        home->class_tasks[lane].load(std::memory_order_relaxed) > kSpawnSlack) {
      home = peer;
    }
  }
  home->tasks.fetch_add(1, std::memory_order_relaxed);
  home->class_tasks[lane].fetch_add(1, std::memory_order_relaxed);
  impl_->live.fetch_add(1, std::memory_order_acq_rel);
  detail::g_live_tasks.fetch_add(1, std::memory_order_relaxed);
  auto task = std::make_shared<TaskImpl>(this, impl_, home, std::move(fn), cls, lane);
  if (reserved) {
    task->Start();
    return {};
  }
  {
    std::lock_guard lk(impl_->waiting_mu);
    impl_->waiting.push_back(std::move(task));
    impl_->waiting_count.fetch_add(1);
  }
  impl_->AwaitStackAnywhere(impl_);
  impl_->StartWaiting();
  return {};
}

size_t Runtime::Live() const {
  return impl_->live.load(std::memory_order_acquire);
}

size_t Runtime::Threads() const {
  return opts_.threads;
}

uint64_t Runtime::Handovers() const {
  return impl_->handovers.load(std::memory_order_relaxed);
}

errors::Error Runtime::Shutdown(std::chrono::milliseconds wait) {
  bool drained;
  {
    std::unique_lock lk(impl_->mu);
    drained = impl_->idle.wait_for(lk, wait, [&] { return impl_->live.load() == 0; });
  }
  {
    std::lock_guard lk(impl_->lend_mu);
    impl_->stopping = true;
  }
  impl_->watch_cv.notify_all();
  if (impl_->watcher.joinable()) impl_->watcher.join();
  for (auto& l : impl_->loops) l->io.stop();
  for (auto& l : impl_->loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  // No spare starts once stopping is set; a spare driving a loop has seen
  // it stop.
  impl_->spare_cv.notify_all();
  std::vector<std::thread> spares;
  {
    std::lock_guard lk(impl_->lend_mu);
    spares.swap(impl_->spares);
  }
  for (auto& t : spares) t.join();
  if (drained) return {};
  // The tasks left hold the shared state; keep it reachable for good so
  // that their stacks and whatever they wait on stay valid.
  static std::mutex leaked_mu;
  static std::vector<std::shared_ptr<Impl>>* leaked = new std::vector<std::shared_ptr<Impl>>;
  {
    std::lock_guard lk(leaked_mu);
    leaked->push_back(impl_);
  }
  return errors::Wrapf(ErrTasksRunning, "{} tasks", impl_->live.load());
}

Runtime* Runtime::Current() {
  auto* t = CurrentTask();
  return t ? t->rt() : nullptr;
}

bool InTask() {
  return CurrentTask() != nullptr;
}

bool OnRuntimeThread() {
  return t_loop != nullptr;
}

const std::string* detail::CurrentClassSlot() {
  auto* t = CurrentTask();
  return t ? &t->class_name() : nullptr;
}

void detail::SetCurrentClass(std::string_view cls) {
  if (auto* t = CurrentTask()) t->set_class(cls);
}

uint64_t RunStamp() {
  auto* t = CurrentTask();
  return t ? t->stamp() : 0;
}

void SetLocal(void* p) {
  if (auto* t = CurrentTask()) t->set_local(p);
}

void* Local() {
  auto* t = CurrentTask();
  return t ? t->local() : nullptr;
}

Waker CurrentWaker() {
  if (auto* t = CurrentTask()) return Waker(t->shared_from_this());
  return Waker(ThisThreadParker());
}

bool ParkUntil(Clock::time_point deadline) {
  auto* t = CurrentTask();
  if (t == nullptr) return ThisThreadParker()->ParkUntil(deadline);
  if (deadline == Clock::time_point::max()) {
    t->Park();
    return true;
  }
  if (Clock::now() >= deadline) return false;
  // The entry leaves the set before this frame ends, so the timer never
  // reaches a task that has moved on.
  DeadlineEntry e;
  e.at = deadline;
  e.task = t;
  t->home().AddDeadline(e);
  t->Park();
  t->home().RemoveDeadline(e);
  return Clock::now() < deadline;
}

void Park() {
  (void)ParkUntil(Clock::time_point::max());
}

void SleepUntil(Clock::time_point t) {
  while (Clock::now() < t) (void)ParkUntil(t);
}

void SleepFor(Clock::duration d) {
  SleepUntil(Clock::now() + d);
}

void Yield() {
  if (auto* t = CurrentTask()) t->Yield();
}

}  // namespace sharesrv::task
