#include "pkg/task/fd_edges.h"

#include <atomic>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <cstring>
#include <utility>

#include "pkg/task/fd_wait.h"

namespace sharesrv::task {

namespace asio = boost::asio;
using Reactor = asio::detail::reactor;

static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>,
              "FdEdges needs Asio's epoll reactor");

namespace {

// An operation that stays queued on the descriptor: the reactor performs it
// on every edge of its direction, and it never reports itself done, so it
// is never completed and never needs starting again. The reactor destroys
// it only when it shuts down; its memory belongs to the registration.
struct EdgeOp : asio::detail::reactor_op {
  EdgeOp(const FdEdges::OnEdge* cb, int bit)
      : reactor_op(boost::system::error_code(), &EdgeOp::Perform, &EdgeOp::Complete),
        on_edge(cb),
        events(bit) {}

  static status Perform(reactor_op* base) {
    auto* op = static_cast<EdgeOp*>(base);
    (*op->on_edge)(op->events);
    return not_done;
  }
  static void Complete(void*, asio::detail::scheduler_operation*, const boost::system::error_code&,
                       std::size_t) {}

  const FdEdges::OnEdge* on_edge;
  int events;
};

}  // namespace

struct FdEdges::Impl {
  // Keeps the reactor (and its descriptor records) alive while registered.
  std::shared_ptr<asio::io_context> io;
  Reactor& reactor;
  int fd;
  OnEdge on_edge;
  Reactor::per_descriptor_data data = nullptr;
  EdgeOp read_op{&on_edge, kReadable};
  EdgeOp write_op{&on_edge, kWritable};
  std::atomic<bool> writable{false};

  Impl(std::shared_ptr<asio::io_context> loop, int f, OnEdge cb)
      : io(std::move(loop)), reactor(asio::use_service<Reactor>(*io)), fd(f), on_edge(std::move(cb)) {}

  void Deregister() {
    // Under the descriptor's lock: once it returns, no edge runs the callback.
    reactor.deregister_internal_descriptor(fd, data);
    reactor.cleanup_descriptor_data(data);
  }
};

FdEdges::FdEdges(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<FdEdges>> FdEdges::Register(std::shared_ptr<asio::io_context> io,
                                                           int fd, OnEdge on_edge) {
  auto impl = std::make_unique<Impl>(std::move(io), fd, std::move(on_edge));
  impl->reactor.init_task();
  // The operation is queued before the descriptor joins the epoll set, and
  // the set reports a readiness the descriptor already has: no edge is
  // missed between the two.
  if (int e = impl->reactor.register_internal_descriptor(Reactor::read_op, fd, impl->data,
                                                        &impl->read_op)) {
    impl->Deregister();
    return {nullptr, errors::Errorf("watch descriptor {}: {}", fd, std::strerror(e))};
  }
  return {std::unique_ptr<FdEdges>(new FdEdges(std::move(impl))), errors::Error{}};
}

FdEdges::~FdEdges() {
  impl_->Deregister();
}

void FdEdges::WatchWritable() {
  if (impl_->writable.load(std::memory_order_acquire) ||
      impl_->writable.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  // Not speculative: the reactor adds writable edges to the registration
  // (one re-arm), which reports the present state as a first edge. The
  // operation counts as work of the loop, as a pending wait would; the
  // runtime's loops run until stopped.
  impl_->reactor.start_op(Reactor::write_op, impl_->fd, impl_->data, &impl_->write_op,
                          /*is_continuation=*/false, /*allow_speculative=*/false);
}

int FdEdges::Fd() const {
  return impl_->fd;
}

const asio::io_context& FdEdges::Loop() const {
  return *impl_->io;
}

}  // namespace sharesrv::task
