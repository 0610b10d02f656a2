#pragma once
// A descriptor's standing registration with one event loop that reports its
// readiness edges to a callback, with no system call per wait.
//
// Asio re-arms a descriptor (an EPOLL_CTL_MOD) on every async_wait, so that
// a readiness that came before the wait is reported: one system call per
// wait. Here the descriptor is registered once, edge-triggered, with an
// operation that stays queued in the loop's reactor for as long as the
// registration lives: every edge (new data, room to write, an error or a
// hang-up) runs the callback on the loop, and nothing needs re-arming. The
// caller keeps what the edges said (FdWatch keeps one bit per direction
// until a wait consumes it). Edges for writing are reported from the first
// WatchWritable(), one re-arm that adds them.
//
// Built on the reactor of Asio's Linux back-end (epoll): the descriptor is
// registered as Asio registers its own internal descriptors, so its edges
// flow through the same epoll set and handler queue as every socket of the
// loop.
//
//   auto edges = FdEdges::Register(io, fd, [](int events) { ... });

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "libs/errors/error.h"

namespace sharesrv::task {

class FdEdges {
 public:
  // Runs on the loop's driver thread with the registration's lock held:
  // short, and never touches the registration itself. `events` is
  // kReadable or kWritable (fd_wait.h); an error or hang-up is an edge of
  // each direction watched.
  using OnEdge = std::function<void(int events)>;

  // Registers `fd` with `io`'s reactor: the readiness it already has is
  // reported as a first edge. Fails when the descriptor cannot be watched
  // (a regular file). The descriptor stays owned by the caller and must
  // stay open until the registration is destroyed.
  static errors::Result<std::unique_ptr<FdEdges>> Register(
      std::shared_ptr<boost::asio::io_context> io, int fd, OnEdge on_edge);

  // Removes the registration; once it returns the callback no longer runs.
  // Any thread. After the loop has shut down it only frees memory.
  ~FdEdges();
  FdEdges(const FdEdges&) = delete;
  FdEdges& operator=(const FdEdges&) = delete;

  // Reports writable edges as well from now on, starting with the
  // descriptor's present state. Idempotent; any thread.
  void WatchWritable();

  int Fd() const;
  const boost::asio::io_context& Loop() const;

 private:
  struct Impl;
  explicit FdEdges(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sharesrv::task
