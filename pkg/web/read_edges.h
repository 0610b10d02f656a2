#pragma once
// A kept-alive connection's readable edges, with no system call per wait.
//
// Asio's async_wait re-arms the socket (an EPOLL_CTL_MOD) on every wait, so
// that a readiness that came before the wait is still reported: one system
// call per request for the wait on its first byte. A connection that
// serves more than one request instead registers a duplicate of its
// descriptor once with its loop, edge-triggered (task::FdEdges): epoll
// keys its entries by descriptor number, so the duplicate has a
// registration of its own beside the one Asio keeps for the socket, and
// the two share the socket's readiness. The edges are kept here until a
// wait consumes them.
//
// Edges are transitions: bytes arriving while others still wait unread may
// bring none. So a wait is armed only once the socket was read empty (a
// read that met EAGAIN or came back short, or FIONREAD said 0); the next
// bytes then bring an edge, also when they came before the wait (it is
// kept). An edge may be spent already (its bytes were read with earlier
// ones), so a wake means "read and see": the caller that finds nothing to
// read tells a peer that closed from one that sent nothing yet (Closed())
// and waits again.
//
// Reset (or destroy) before the socket closes: the duplicate then goes
// first, and the socket's close is the one that ends the connection (with
// the duplicate still open, the socket's own epoll entry would outlive
// Asio's record of it).
//
//   ReadEdges edges;
//   if (edges.Register(io, fd, limit / 2, [w] { post(strand, OnEdge) })) ...
//   if (edges.Arm()) OnEdge();  // an edge came since the last wait
//   edges.Reset();              // before the socket closes

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/task/fd_edges.h"

namespace sharesrv::web {

class ReadEdges {
 public:
  ReadEdges() = default;
  ~ReadEdges() { Reset(); }
  ReadEdges(const ReadEdges&) = delete;
  ReadEdges& operator=(const ReadEdges&) = delete;

  // Registers a duplicate of `fd` with `io`; `wake` runs once for each
  // armed wait that an edge ends, on the loop's driver thread with the
  // registration's lock held (so it only posts). The duplicate costs a
  // descriptor: it is kept only when its number (the lowest free one) is
  // below `below`, so that duplicates never take the last descriptors
  // from the connections themselves. False when the descriptor could not
  // be duplicated or registered, or descriptors are short: nothing is
  // kept, and the caller waits as before.
  bool Register(std::shared_ptr<boost::asio::io_context> io, int fd, int below,
                std::function<void()> wake);
  bool Registered() const { return edges_ != nullptr; }

  // Consumes an edge that came since the last wait (true), else arms the
  // wait: the next edge runs `wake` once (false).
  bool Arm();

  // Whether the peer has closed (or the connection failed) rather than
  // sent nothing yet: a non-blocking one-byte peek. For a wake that found
  // no bytes available.
  bool Closed() const;

  // Drops the registration and closes the duplicate; `wake` no longer
  // runs once it returns.
  void Reset();

 private:
  void OnEdge();

  // Set at Register, read by OnEdge under the registration's lock.
  std::function<void()> wake_;
  std::mutex mu_;       // OnEdge (driver thread) against Arm (the connection's strand)
  bool seen_ = false;   // guarded by mu_: an edge came while not armed
  bool armed_ = false;  // guarded by mu_
  int dup_ = -1;
  std::unique_ptr<task::FdEdges> edges_;
};

}  // namespace sharesrv::web
