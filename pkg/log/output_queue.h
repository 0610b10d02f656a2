#pragma once
// Finished log entries on their way out: a queue bounded in bytes and the
// logger's own writer thread, so that output that may block (a stalled
// standard-output pipe, a slow disk, a rename at rotation) never holds the
// thread that logs. A caller only copies its entry in under a short lock,
// which is what a runtime thread may do.
//
// Bound: `capacity` bytes queued (default 8 MiB), plus the batch being
// written out (at most as much again). When an entry does not fit, the
// caller waits up to `full_wait` for room (0: not at all), then the entry
// is dropped and counted; the writer reports the count on standard error
// once it has written the next batch. A task waits by suspending; code on
// a runtime thread outside any task never waits (it drops at once); a
// plain thread blocks. Entries go out whole and in the order they were
// queued.
//
// Wake-ups. A writer that kept up would find the queue empty after every
// entry and be woken for the next one, a futex call per entry. So the
// writer, once it has written a batch, sleeps for kWakeInterval and takes
// whatever came meanwhile; only a writer idle on an empty queue (a quiet
// process) is woken by the next entry, and a queue filling past a quarter
// of its capacity wakes it early. An entry then waits at most
// kWakeInterval before it is handed on (Drain and WriteThrough do not
// wait), well inside a file's 200 ms flush.
//
// At the end of a process: WriteThrough sends what is queued, and every
// later entry, out on the caller's thread (exit, Fatal). At a fatal signal
// HaltAtCrash stops the writer (waiting a bounded 200 ms for a write in
// progress) and WriteOutAtCrash writes what it had not handed on, without a
// lock.
//
// In a child made by fork (a death test, say) there is no writer thread:
// the child's queues start empty (what was queued is the parent's to write)
// and write every entry through.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "pkg/task/sync.h"

namespace sharesrv::log {

// How long a writer that has just written waits for more before it looks.
inline constexpr std::chrono::milliseconds kWakeInterval{10};

struct QueueOptions {
  // Default: 8 MiB.
  size_t capacity = size_t{8} << 20;
  // The longest a caller waits for room in a full queue. Default: 0, drop
  // at once.
  std::chrono::milliseconds full_wait{0};
  // Hand entries to the output one line at a time (each entry ends in a line
  // feed) rather than as one run. Default: false.
  bool per_line = false;
  // The writer thread's name among the threads outside the runtime
  // (task::OutsideThreadNames); a literal. Default: "log writer".
  const char* thread_name = "log writer";
};

class OutputQueue {
 public:
  // `out` gets whole entries (one, or a run of them), on the writer thread
  // or, after WriteThrough, on the caller's; never two calls at once.
  using Output = std::function<void(std::string_view entries)>;

  explicit OutputQueue(Output out, QueueOptions opts = {});
  // Writes out what is queued, then ends the writer thread.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues one whole entry; false when it was dropped (no room in time).
  // A task waiting for room has copied `entry` first: the caller may reuse
  // its buffer on other tasks meanwhile.
  bool Push(std::string_view entry);

  // Waits until every entry queued before the call has been handed to the
  // output. Blocks the calling thread: for shutdown, not for request paths.
  void Drain();

  // Hands what is queued to the output now, on the calling thread, and
  // every later entry too: for a process that is ending.
  void WriteThrough();

  // Entries dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Async-signal-safe. HaltAtCrash stops the writer from handing on
  // anything more; WriteOutAtCrash then writes to `fd` the entries not yet
  // handed to the output, whole, each once.
  void HaltAtCrash() noexcept;
  void WriteOutAtCrash(int fd) noexcept;

 private:
  friend struct QueueForkHooks;
  void ForkPrepare();
  void ForkParent();
  void ForkChild();
  void Loop();
  // Swaps the buffers and hands the batch on. Caller holds out_mu_.
  void WriteBatchLocked();
  bool EnterOutput() noexcept;  // false once halted at a crash
  void LeaveOutput() noexcept;

  const Output out_;
  const QueueOptions opts_;

  std::mutex out_mu_;  // one hand-over at a time; taken before mu_
  std::mutex mu_;
  std::condition_variable work_cv_;   // the writer waits for entries
  std::condition_variable room_cv_;   // drains wait for their entries
  task::CondVar room_;                // callers wait for room, with mu_
  std::unique_ptr<char[]> bufs_[2];   // front: callers append; back: the batch
  std::atomic<int> front_{0};         // changes under mu_ and out_mu_
  std::atomic<size_t> used_{0};       // whole entries in the front buffer
  std::atomic<size_t> batch_len_{0};  // the back buffer's entries
  std::atomic<size_t> handed_{0};     // of which handed to the output
  uint64_t queued_ = 0;               // bytes accepted; guarded by mu_
  uint64_t written_ = 0;              // bytes handed on; guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool idle_ = false;                 // the writer waits untimed; guarded by mu_
  bool flush_ = false;                // a Drain or a full queue waits; guarded by mu_
  bool through_ = false;              // guarded by mu_
  std::atomic<uint64_t> dropped_{0};
  uint64_t reported_ = 0;  // drops reported; guarded by out_mu_
  std::atomic<bool> busy_{false};
  std::atomic<bool> halted_{false};
  std::thread writer_;
};

}  // namespace sharesrv::log
