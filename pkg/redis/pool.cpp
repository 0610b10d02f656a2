/*
 * Hands out connections under one mutex, with open_ counting those idle, in use and being dialled.
 * Get takes an idle one, else dials while open_ is below the limit, else waits; Put and Release
 * wake a waiter when a connection or a slot comes free. Dialling and closing happen with the mutex
 * released, so slow sockets don't hold up other callers.
 */
#include "pkg/redis/pool.h"

#include <algorithm>

#include "pkg/redis/errors.h"

namespace sharesrv::redis {
namespace {

// The dial settings of a call that must end within `within`.
Options Shortened(Options o, std::chrono::milliseconds within) {
  o.dial_timeout = std::min(o.dial_timeout, within);
  o.read_timeout = std::min(o.read_timeout, within);
  return o;
}

}  // namespace

errors::Result<std::unique_ptr<Conn>> Pool::Get(std::chrono::milliseconds within) {
  const bool bounded = within > std::chrono::milliseconds(0);
  const auto deadline =
      task::Clock::now() + (bounded ? std::min(within, opts_.pool_timeout) : opts_.pool_timeout);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return {nullptr, ErrClosed};
    if (!idle_.empty()) {
      // Most recently used first: it is the likeliest to be alive.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      if (c->Healthy()) return {std::move(c), errors::Error()};
      c.reset();
      lk.lock();
      --open_;
      ++stats_.stale;
      continue;
    }
    if (open_ < opts_.pool_size) {
      // Takes the slot before unlocking, or several callers could dial past pool_size at once;
      // Release gives it back on failure.
      ++open_;
      lk.unlock();
      auto [c, err] = bounded ? Conn::Dial(Shortened(opts_, within)) : Conn::Dial(opts_);
      if (err) {
        Release();
        return {nullptr, err};
      }
      lk.lock();
      ++stats_.dials;
      return {std::move(c), errors::Error()};
    }
    // A time-out is final only if nothing came free meanwhile; otherwise the loop goes round and
    // looks again.
    if (!cv_.WaitUntil(lk, deadline) && idle_.empty() && open_ >= opts_.pool_size && !closed_) {
      ++stats_.timeouts;
      return {nullptr, ErrPoolTimeout};
    }
  }
}

void Pool::Put(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  if (closed_ || c->Broken()) {
    --open_;
    lk.unlock();
    c.reset();
    cv_.NotifyOne();
    return;
  }
  idle_.push_back(std::move(c));
  lk.unlock();
  cv_.NotifyOne();
}

void Pool::Release() {
  {
    std::lock_guard lk(mu_);
    --open_;
  }
  cv_.NotifyOne();
}

void Pool::Close() {
  // Declared outside the locked block so the connections close after the mutex is released.
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  cv_.NotifyAll();
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(mu_);
  PoolStats s = stats_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

}  // namespace sharesrv::redis
