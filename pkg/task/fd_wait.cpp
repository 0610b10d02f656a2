#include "pkg/task/fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>

#include "pkg/task/sync.h"

namespace sharesrv::task {

namespace asio = boost::asio;

namespace {

int PollFd(int fd, int events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{};
    p.fd = fd;
    if (events & kReadable) p.events |= POLLIN;
    if (events & kWritable) p.events |= POLLOUT;
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return events;  // let the caller's next call report it
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    int ready = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= events & kReadable;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) ready |= events & kWritable;
    return ready != 0 ? ready : events;
  }
}

// What the completion handlers share with the waiting task. Every wait
// settles its handlers before it returns, so this lives on its stack.
struct WaitState {
  std::atomic<int> ready{0};
  std::atomic<int> pending{0};
  Event fired;  // the first completion
  Event done;   // every completion
};

int WaitOn(asio::posix::stream_descriptor& d, int events, Clock::time_point deadline) {
  WaitState st;
  auto arm = [&](asio::posix::stream_descriptor::wait_type type, int bit) {
    st.pending.fetch_add(1, std::memory_order_relaxed);
    d.async_wait(type, [s = &st, bit](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) s->ready.fetch_or(bit);
      s->fired.Set();
      if (s->pending.fetch_sub(1) == 1) s->done.Set();
    });
  };
  if (events & kReadable) arm(asio::posix::stream_descriptor::wait_read, kReadable);
  if (events & kWritable) arm(asio::posix::stream_descriptor::wait_write, kWritable);
  (void)st.fired.WaitUntil(deadline);
  // Whatever is still armed is cancelled and settled before returning, so
  // no completion outlives this frame.
  if (st.pending.load() != 0) {
    boost::system::error_code ignored;
    d.cancel(ignored);
  }
  st.done.Wait();
  return st.ready.load();
}

}  // namespace

int WaitFd(int fd, int events, Clock::time_point deadline) {
  Runtime* rt = Runtime::Current();
  if (rt == nullptr) return PollFd(fd, events, deadline);
  asio::posix::stream_descriptor d(rt->Io(), fd);
  int ready = WaitOn(d, events, deadline);
  d.release();
  return ready;
}

struct FdWatch::Registration {
  // Keeps the runtime's event loop alive as long as the registration.
  std::shared_ptr<asio::io_context> io;
  int fd;
  asio::posix::stream_descriptor d;

  Registration(std::shared_ptr<asio::io_context> loop, int f)
      : io(std::move(loop)), fd(f), d(*io, f) {}
  ~Registration() { d.release(); }
};

FdWatch::FdWatch() = default;

FdWatch::~FdWatch() {
  Reset();
}

void FdWatch::Reset() {
  reg_.reset();
}

const asio::io_context* FdWatch::Loop() const {
  return reg_ ? reg_->io.get() : nullptr;
}

int FdWatch::Wait(int fd, int events, Clock::time_point deadline) {
  Runtime* rt = Runtime::Current();
  if (rt == nullptr) return PollFd(fd, events, deadline);
  // A registration on another loop of the same runtime stays: its
  // completion wakes the task with one post to the task's loop, cheaper
  // than taking the descriptor out of one epoll set and into another
  // whenever a pooled connection changes threads.
  if (!reg_ || reg_->fd != fd || !rt->Owns(*reg_->io)) {
    reg_.reset();
    reg_ = std::make_unique<Registration>(rt->SharedIo(), fd);
  }
  return WaitOn(reg_->d, events, deadline);
}

}  // namespace sharesrv::task
