#include "pkg/log/output_queue.h"

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "pkg/log/failure.h"
#include "pkg/task/outside.h"

namespace sharesrv::log {
namespace {

// Async-signal-safe.
void WriteAllAtCrash(int fd, const char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// Keeps every queue consistent across fork: each queue's lock is held over
// the fork, so the child sees no entry half copied in.
struct QueueForkHooks {
  static std::mutex& Mu() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static std::set<OutputQueue*>& Queues() {
    static auto* queues = new std::set<OutputQueue*>();
    return *queues;
  }
  static void Add(OutputQueue* q) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(Prepare, Parent, Child); });
    std::lock_guard lock(Mu());
    Queues().insert(q);
  }
  static void Remove(OutputQueue* q) {
    std::lock_guard lock(Mu());
    Queues().erase(q);
  }
  static void Prepare() {
    Mu().lock();
    for (OutputQueue* q : Queues()) q->ForkPrepare();
  }
  static void Parent() {
    for (OutputQueue* q : Queues()) q->ForkParent();
    Mu().unlock();
  }
  static void Child() {
    for (OutputQueue* q : Queues()) q->ForkChild();
    Mu().unlock();
  }
};

OutputQueue::OutputQueue(Output out, QueueOptions opts) : out_(std::move(out)), opts_(opts) {
  // Not value-initialised: pages are touched only as entries fill them.
  bufs_[0].reset(new char[opts_.capacity]);
  bufs_[1].reset(new char[opts_.capacity]);
  writer_ = std::thread([this] { Loop(); });
  QueueForkHooks::Add(this);
}

void OutputQueue::ForkPrepare() {
  mu_.lock();
}

void OutputQueue::ForkParent() {
  mu_.unlock();
}

void OutputQueue::ForkChild() {
  // The writer thread, and any hand-over it was in, stayed in the parent:
  // its lock may be held for good here and the condition variables may
  // count waiters that do not exist, so the child starts fresh ones.
  new (&out_mu_) std::mutex();
  new (&work_cv_) std::condition_variable();
  new (&room_cv_) std::condition_variable();
  new (&room_) task::CondVar();
  busy_.store(false, std::memory_order_relaxed);
  used_.store(0, std::memory_order_relaxed);
  batch_len_.store(0, std::memory_order_relaxed);
  handed_.store(0, std::memory_order_relaxed);
  written_ = queued_;
  through_ = true;
  new (&writer_) std::thread();  // no thread of that id here: forget it
  mu_.unlock();
}

OutputQueue::~OutputQueue() {
  QueueForkHooks::Remove(this);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool OutputQueue::Push(std::string_view entry) {
  if (halted_.load(std::memory_order_relaxed)) return false;
  std::string own;
  std::unique_lock lock(mu_);
  if (!through_ && used_.load(std::memory_order_relaxed) + entry.size() > opts_.capacity &&
      opts_.full_wait.count() > 0 && entry.size() <= opts_.capacity &&
      (task::InTask() || !task::OnRuntimeThread())) {
    // A task suspends here (the condition variable releases mu_ first); a
    // plain thread blocks. The entry may lie in a buffer of this thread,
    // which another task of the thread may reuse meanwhile: copied first.
    own.assign(entry);
    entry = own;
    if (!flush_) {
      flush_ = true;
      work_cv_.notify_one();
    }
    room_.WaitUntil(lock, std::chrono::steady_clock::now() + opts_.full_wait, [&] {
      return through_ || used_.load(std::memory_order_relaxed) + entry.size() <= opts_.capacity;
    });
  }
  if (through_) {
    lock.unlock();
    std::lock_guard out(out_mu_);
    if (!EnterOutput()) return false;
    WriteBatchLocked();  // what was queued goes first
    out_(entry);
    LeaveOutput();
    return true;
  }
  size_t used = used_.load(std::memory_order_relaxed);
  if (used + entry.size() > opts_.capacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::memcpy(bufs_[front_.load(std::memory_order_relaxed)].get() + used, entry.data(),
              entry.size());
  // Published after the bytes: the crash path writes only whole entries.
  used_.store(used + entry.size(), std::memory_order_release);
  queued_ += entry.size();
  const size_t early = opts_.capacity / 4;
  const bool wake = (idle_ && used == 0) || (used < early && used + entry.size() >= early);
  if (wake) idle_ = false;
  lock.unlock();
  if (wake) work_cv_.notify_one();
  return true;
}

void OutputQueue::Drain() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  if (written_ < target) {
    flush_ = true;
    work_cv_.notify_one();
  }
  room_cv_.wait(lock,
                [&] { return written_ >= target || halted_.load(std::memory_order_relaxed); });
}

void OutputQueue::WriteThrough() {
  {
    std::lock_guard lock(mu_);
    through_ = true;
  }
  room_cv_.notify_all();
  room_.NotifyAll();  // callers waiting for room go straight through
  std::lock_guard out(out_mu_);
  if (!EnterOutput()) return;
  WriteBatchLocked();
  LeaveOutput();
}

void OutputQueue::Loop() {
  task::OutsideThread outside(opts_.thread_name);
  bool wrote = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      const size_t early = opts_.capacity / 4;
      auto due = [&] {
        return stopping_ || flush_ || used_.load(std::memory_order_relaxed) >= early;
      };
      if (wrote) {
        // Entries that come within the interval join one batch.
        work_cv_.wait_for(lock, kWakeInterval, due);
      }
      flush_ = false;
      if (used_.load(std::memory_order_relaxed) == 0) {
        if (stopping_) return;  // all written
        idle_ = true;
        work_cv_.wait(lock, [&] { return used_.load(std::memory_order_relaxed) > 0 || stopping_; });
        idle_ = false;
        if (used_.load(std::memory_order_relaxed) == 0) return;  // stopping, all written
      }
    }
    std::lock_guard out(out_mu_);
    if (!EnterOutput()) return;
    WriteBatchLocked();
    LeaveOutput();
    wrote = true;
  }
}

void OutputQueue::WriteBatchLocked() {
  size_t len = 0;
  int back = 0;
  {
    std::lock_guard lock(mu_);
    len = used_.load(std::memory_order_relaxed);
    if (len == 0) return;
    back = front_.load(std::memory_order_relaxed);
    batch_len_.store(len, std::memory_order_relaxed);
    handed_.store(0, std::memory_order_relaxed);
    front_.store(1 - back, std::memory_order_relaxed);
    used_.store(0, std::memory_order_relaxed);
  }
  room_.NotifyAll();
  const char* p = bufs_[back].get();
  if (opts_.per_line) {
    size_t at = 0;
    while (at < len) {
      const void* nl = std::memchr(p + at, '\n', len - at);
      size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : len;
      out_(std::string_view(p + at, end - at));
      at = end;
      handed_.store(at, std::memory_order_release);
      if (halted_.load(std::memory_order_seq_cst)) return;  // the crash path takes the rest
    }
  } else {
    out_(std::string_view(p, len));
    handed_.store(len, std::memory_order_release);
  }
  // Told before the batch counts as written, so a Drain that returns has
  // seen the report too.
  uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped != reported_) {
    ReportFailure(fmt::format("{} entries dropped: output too slow", dropped - reported_));
    reported_ = dropped;
  }
  {
    std::lock_guard lock(mu_);
    written_ += len;
  }
  room_cv_.notify_all();
}

bool OutputQueue::EnterOutput() noexcept {
  busy_.store(true, std::memory_order_seq_cst);
  if (halted_.load(std::memory_order_seq_cst)) {
    busy_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void OutputQueue::LeaveOutput() noexcept {
  busy_.store(false, std::memory_order_release);
}

void OutputQueue::HaltAtCrash() noexcept {
  halted_.store(true, std::memory_order_seq_cst);
  // A hand-over in progress ends within a write; the crashing thread may be
  // the one inside it, so the wait is bounded.
  for (int i = 0; i < 200 && busy_.load(std::memory_order_seq_cst); ++i) {
    struct timespec ms = {0, 1000 * 1000};
    ::nanosleep(&ms, nullptr);
  }
}

void OutputQueue::WriteOutAtCrash(int fd) noexcept {
  if (fd < 0) return;
  int front = front_.load(std::memory_order_acquire);
  size_t len = batch_len_.load(std::memory_order_acquire);
  size_t handed = handed_.load(std::memory_order_acquire);
  if (handed < len) WriteAllAtCrash(fd, bufs_[1 - front].get() + handed, len - handed);
  WriteAllAtCrash(fd, bufs_[front].get(), used_.load(std::memory_order_acquire));
}

}  // namespace sharesrv::log
