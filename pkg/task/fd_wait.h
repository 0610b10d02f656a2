#pragma once
// Waiting for a file descriptor that a C library drives itself (the MariaDB
// client's non-blocking calls, hiredis): on a task the wait goes through the
// runtime's event loop and suspends the task; on a plain thread it is a
// poll().
//
//   int ready = task::WaitFd(fd, task::kReadable, deadline);
//   if (ready == 0) ...  // deadline passed

#include "pkg/task/task.h"

namespace sharesrv::task {

enum FdEvents : int { kReadable = 1, kWritable = 2 };

// The events of `events` that are ready on `fd`, or 0 when `deadline`
// passed first. An error or hang-up on the descriptor counts as ready, so
// the caller's next call runs into it and reports it. The descriptor stays
// open and owned by the caller.
int WaitFd(int fd, int events, Clock::time_point deadline);

}  // namespace sharesrv::task
