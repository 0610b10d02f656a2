#include "pkg/task/fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>
#include <mutex>

#include "pkg/task/fd_edges.h"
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

// The events of `events` ready on `fd` now, without waiting.
int PollNow(int fd, int events) {
  pollfd p{};
  p.fd = fd;
  if (events & kReadable) p.events |= POLLIN;
  if (events & kWritable) p.events |= POLLOUT;
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return events;  // let the caller's next call report it
  if (r == 0) return 0;
  int ready = 0;
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= events & kReadable;
  if (p.revents & (POLLOUT | POLLERR | POLLHUP)) ready |= events & kWritable;
  return ready != 0 ? ready : events;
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
  mutable std::mutex mu;
  int seen = 0;  // edges not consumed by a wait yet; guarded by mu
  int want = 0;  // what the suspended waiter waits for; guarded by mu
  Waker waiter;  // guarded by mu
  // Last, so that it goes first: its callback touches the members above.
  std::unique_ptr<FdEdges> edges;

  // On the loop, with the registration's lock held.
  void OnEdge(int events) {
    Waker w;
    {
      std::lock_guard lk(mu);
      seen |= events;
      if (events & want) w = waiter;
    }
    w.Wake();
  }

  int Take(int events) {
    std::lock_guard lk(mu);
    const int got = seen & events;
    seen &= ~got;
    return got;
  }

  // Consumes the edges of `events` seen, suspending until there are some
  // or `deadline` passes (0).
  int Await(int events, Clock::time_point deadline) {
    std::unique_lock lk(mu);
    if (int got = seen & events) {
      seen &= ~got;
      return got;
    }
    waiter = CurrentWaker();
    want = events;
    for (;;) {
      lk.unlock();
      const bool woken = ParkUntil(deadline);
      lk.lock();
      const int got = seen & events;
      if (got != 0 || !woken) {
        seen &= ~got;
        want = 0;
        waiter = Waker();
        return got;
      }
    }
  }
};

FdWatch::FdWatch() = default;

FdWatch::~FdWatch() {
  Reset();
}

void FdWatch::Reset() {
  reg_.reset();
}

const asio::io_context* FdWatch::Loop() const {
  return reg_ ? &reg_->edges->Loop() : nullptr;
}

FdWatch::Registration* FdWatch::Registered(Runtime* rt, int fd) {
  // A registration on another loop of the same runtime stays: its edges
  // wake the task with one post to the task's loop, cheaper than taking
  // the descriptor out of one epoll set and into another whenever a pooled
  // connection changes threads.
  if (reg_ && reg_->edges->Fd() == fd && rt->Owns(reg_->edges->Loop())) return reg_.get();
  reg_.reset();
  auto reg = std::make_unique<Registration>();
  auto [edges, err] =
      FdEdges::Register(rt->SharedIo(), fd, [r = reg.get()](int events) { r->OnEdge(events); });
  if (err) return nullptr;
  reg->edges = std::move(edges);
  reg_ = std::move(reg);
  return reg_.get();
}

int FdWatch::Wait(int fd, int events, Clock::time_point deadline) {
  Runtime* rt = Runtime::Current();
  if (rt == nullptr) return PollFd(fd, events, deadline);
  Registration* reg = Registered(rt, fd);
  if (reg == nullptr) return WaitFd(fd, events, deadline);
  if (events & kWritable) reg->edges->WatchWritable();
  // Edges seen so far are answered by the check that follows; a readiness
  // coming after it brings an edge of its own.
  (void)reg->Take(events);
  if (int ready = PollNow(fd, events)) return ready;
  return reg->Await(events, deadline);
}

int FdWatch::WaitEdge(int fd, int events, Clock::time_point deadline) {
  Runtime* rt = Runtime::Current();
  if (rt == nullptr) return PollFd(fd, events, deadline);
  Registration* reg = Registered(rt, fd);
  if (reg == nullptr) return WaitFd(fd, events, deadline);
  if (events & kWritable) reg->edges->WatchWritable();
  return reg->Await(events, deadline);
}

bool FdWatch::Quiet(int fd, int events) const {
  Runtime* rt = Runtime::Current();
  if (rt == nullptr || !reg_ || reg_->edges->Fd() != fd || !rt->Owns(reg_->edges->Loop())) {
    return false;
  }
  std::lock_guard lk(reg_->mu);
  return (reg_->seen & events) == 0;
}

}  // namespace sharesrv::task
