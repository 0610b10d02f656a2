#pragma once
// What runs in the process: the tasks of every Runtime, and the few
// long-lived threads that stay outside the runtime because they block by
// design (a library's own poll loop, a signal wait, file output that may
// stall). Each such thread names itself with an OutsideThread at the top of
// its function, so that the count and the names cover every one of them:
//
//   poller_ = std::thread([this] {
//     task::OutsideThread outside("kafka poller");
//     Loop();
//   });
//
// The counts are cheap (one relaxed atomic each for tasks; a short lock per
// thread start and end) and meant for gauges and diagnostics: a reading is
// a moment's snapshot.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace sharesrv::task {

// Tasks started and not yet ended, over every Runtime in the process.
int64_t LiveTasks();

// Registers the calling thread as one that runs outside the runtime, for
// as long as the guard lives. `name` must outlive the guard (a literal).
class OutsideThread {
 public:
  explicit OutsideThread(const char* name);
  ~OutsideThread();
  OutsideThread(const OutsideThread&) = delete;
  OutsideThread& operator=(const OutsideThread&) = delete;

 private:
  const char* name_;
};

// Threads currently inside an OutsideThread guard.
int64_t OutsideThreadCount();

// Their names, one per thread (repeated names for several threads of one
// kind), sorted.
std::vector<std::string> OutsideThreadNames();

namespace detail {
// Kept by Runtime::Spawn and the end of each task.
extern std::atomic<int64_t> g_live_tasks;
}  // namespace detail

}  // namespace sharesrv::task
