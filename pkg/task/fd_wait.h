#pragma once
// Waiting for a file descriptor that a C library drives itself (the MariaDB
// client's non-blocking calls, hiredis): on a task the wait goes through the
// runtime's event loop and suspends the task; on a plain thread it is a
// poll().
//
//   int ready = task::WaitFd(fd, task::kReadable, deadline);
//   if (ready == 0) ...  // deadline passed

#include <memory>

#include "pkg/task/task.h"

namespace sharesrv::task {

enum FdEvents : int { kReadable = 1, kWritable = 2 };

// The events of `events` that are ready on `fd`, or 0 when `deadline`
// passed first. An error or hang-up on the descriptor counts as ready, so
// the caller's next call runs into it and reports it. The descriptor stays
// open and owned by the caller.
int WaitFd(int fd, int events, Clock::time_point deadline);

// WaitFd for a descriptor waited on again and again (a connection): its
// registration with the event loop is kept between waits, so a wait costs
// no epoll registration and removal of its own. Reset it (or destroy it)
// before the descriptor is closed: a registration left on a closed
// descriptor would follow its number to the next socket. One waiter at a
// time.
class FdWatch {
 public:
  FdWatch();
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // As WaitFd.
  int Wait(int fd, int events, Clock::time_point deadline);
  // Drops the registration; the descriptor stays open.
  void Reset();
  // The event loop the descriptor is registered with, or null.
  const boost::asio::io_context* Loop() const;

 private:
  struct Registration;
  std::unique_ptr<Registration> reg_;
};

}  // namespace sharesrv::task
