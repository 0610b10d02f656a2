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
// registration with the event loop (FdEdges) is kept between waits and
// reports every readiness edge, so a wait costs no epoll registration,
// re-arm or removal of its own. Reset it (or destroy it) before the
// descriptor is closed: a registration left on a closed descriptor would
// follow its number to the next socket. One waiter at a time.
//
// Two waits:
// - Wait reports the readiness the descriptor has (a poll() without
//   waiting), else suspends until an edge: for callers that may wait with
//   bytes still unread (a reader that waits before its first read).
// - WaitEdge consumes the edges that came since the last wait and suspends
//   only when there were none: no system call at all. For callers that
//   wait only after the descriptor said EAGAIN (read or written until it
//   would block), as the MariaDB client does. A readiness that came before
//   the wait is never lost (its edge is kept); one that the caller has
//   already used may be reported once more (the caller finds nothing and
//   waits again).
// Off a task both are WaitFd's poll().
class FdWatch {
 public:
  FdWatch();
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // As WaitFd.
  int Wait(int fd, int events, Clock::time_point deadline);
  // As WaitFd, for a caller that met EAGAIN since its last wait (above).
  int WaitEdge(int fd, int events, Clock::time_point deadline);
  // Whether `fd` is registered with a loop of the calling task's runtime
  // and no edge of `events` came since a wait last consumed one: for an
  // idle connection, that the peer has sent nothing (nor closed) as far as
  // the loop has seen. The loop learns of an edge when it next polls its
  // sockets, so a peer's last moment may not be seen yet. False off a task.
  bool Quiet(int fd, int events) const;
  // Drops the registration; the descriptor stays open.
  void Reset();
  // The event loop the descriptor is registered with, or null.
  const boost::asio::io_context* Loop() const;

 private:
  struct Registration;
  // The registration for `fd` on the calling task's runtime, made when
  // missing; null when the descriptor cannot be watched.
  Registration* Registered(Runtime* rt, int fd);
  std::unique_ptr<Registration> reg_;
};

}  // namespace sharesrv::task
