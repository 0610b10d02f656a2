/*
 * Turns a descriptor's edges into one wake per armed wait. OnEdge and Arm meet under mu_: an edge
 * with no wait armed is kept in seen_ for the next Arm, and seen_ and armed_ are never both true.
 */
#include "pkg/web/read_edges.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sharesrv::web {

bool ReadEdges::Register(std::shared_ptr<boost::asio::io_context> io, int fd, int below,
                         std::function<void()> wake) {
  Reset();
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  if (dup >= below) {
    ::close(dup);
    return false;
  }
  // Set before registering, because the first edge can run OnEdge before Register returns.
  wake_ = std::move(wake);
  {
    std::lock_guard lock(mu_);
    seen_ = false;
    armed_ = false;
  }
  // The readiness the socket already has comes as a first edge.
  auto [edges, err] = task::FdEdges::Register(std::move(io), dup, [this](int) { OnEdge(); });
  if (err) {
    ::close(dup);
    wake_ = nullptr;
    return false;
  }
  dup_ = dup;
  edges_ = std::move(edges);
  return true;
}

void ReadEdges::OnEdge() {
  {
    std::lock_guard lock(mu_);
    if (!armed_) {
      seen_ = true;
      return;
    }
    armed_ = false;
  }
  // mu_ is released by now, so a wake that reaches Arm cannot deadlock on it.
  wake_();
}

bool ReadEdges::Arm() {
  std::lock_guard lock(mu_);
  if (seen_) {
    seen_ = false;
    return true;
  }
  armed_ = true;
  return false;
}

bool ReadEdges::Closed() const {
  char b;
  // The peek leaves the byte for the real read; 0 means end of stream.
  ssize_t n = ::recv(dup_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return true;  // end of stream, reset, or any other failure
}

void ReadEdges::Reset() {
  if (!edges_) return;
  edges_.reset();  // no edge runs OnEdge from here on
  ::close(dup_);
  dup_ = -1;
  wake_ = nullptr;
  std::lock_guard lock(mu_);
  seen_ = false;
  armed_ = false;
}

}  // namespace sharesrv::web
