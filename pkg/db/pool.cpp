#include "pkg/db/pool.h"

#include "pkg/waits/waits.h"

namespace sharesrv::db {
namespace {

// Times a statement is tried again on another connection when the one it
// got from the idle list turned out dead before the statement ran.
constexpr int kDeadConnRetries = 2;

}  // namespace

void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  freed_.NotifyAll();
}

void Pool::SetMaxIdle(int n) {
  std::unique_lock lock(mu_);
  max_idle_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  std::deque<std::unique_ptr<Conn>> surplus;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    surplus.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
  freed_.NotifyAll();
  lock.unlock();
  surplus.clear();
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(Deadline deadline, bool* reused) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return {nullptr, ErrClosed};
    if (deadline.Expired()) {
      // The wake-up of a returned connection may have reached this waiter
      // just as its time ran out; hand it on, or the waiters behind would
      // sleep while the connection sits idle.
      freed_.NotifyOne();
      return {nullptr, ErrDeadlineExceeded};
    }
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->Alive()) {
        *reused = true;
        return {std::move(conn), errors::Error{}};
      }
      --open_;
      ++dropped_;
      freed_.NotifyOne();
      lock.unlock();
      conn.reset();
      lock.lock();
      if (closed_) return {nullptr, ErrClosed};
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      lock.unlock();
      auto [conn, err] = Conn::Open(cfg_, deadline);
      lock.lock();
      if (err) {
        --open_;
        freed_.NotifyOne();
        return {nullptr, err};
      }
      ++opened_;
      *reused = false;
      return {std::move(conn), errors::Error{}};
    }
    if (deadline.HasLimit()) {
      freed_.WaitUntil(lock, deadline.At());
    } else {
      freed_.Wait(lock);
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (!conn->Broken() && !closed_ && static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(conn));
    freed_.NotifyOne();
    return;
  }
  --open_;
  if (conn->Broken()) ++dropped_;
  freed_.NotifyOne();
  lock.unlock();
  conn.reset();
}

errors::Error Pool::Ping(Deadline deadline) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto [conn, err] = Acquire(deadline, &reused);
    if (err) return err;
    err = conn->Ping(deadline);
    bool retry =
        err && reused && conn->Broken() && err != ErrDeadlineExceeded && attempt < kDeadConnRetries;
    Release(std::move(conn));
    if (!retry) return err;
  }
}

errors::Error Pool::Run(Deadline deadline, std::string_view sql, std::span<const Value> args,
                        Rows* rows, ExecResult* result) {
  waits::Timer timer(waits::Kind::kMySQL);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto [conn, err] = Acquire(deadline, &reused);
    if (err) return err;
    Conn::Outcome out = conn->Run(deadline, sql, args, rows, result);
    Release(std::move(conn));
    if (out.err && out.retry_safe && reused && attempt < kDeadConnRetries) {
      if (rows) rows->clear();
      continue;
    }
    return out.err;
  }
}

errors::Result<Rows> Pool::QueryArgs(Deadline deadline, std::string_view sql,
                                     std::span<const Value> args) {
  Rows rows;
  if (auto err = Run(deadline, sql, args, &rows, nullptr)) return {Rows{}, err};
  return {std::move(rows), errors::Error{}};
}

errors::Result<Row> Pool::QueryRowArgs(Deadline deadline, std::string_view sql,
                                       std::span<const Value> args) {
  auto [rows, err] = QueryArgs(deadline, sql, args);
  if (err) return {Row{}, err};
  if (rows.empty()) return {Row{}, ErrNoRows};
  return {std::move(rows.front()), errors::Error{}};
}

errors::Result<ExecResult> Pool::ExecArgs(Deadline deadline, std::string_view sql,
                                          std::span<const Value> args) {
  ExecResult result;
  if (auto err = Run(deadline, sql, args, nullptr, &result)) return {ExecResult{}, err};
  return {result, {}};
}

void Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  std::deque<std::unique_ptr<Conn>> idle = std::move(idle_);
  idle_.clear();
  open_ -= static_cast<int>(idle.size());
  freed_.NotifyAll();
  lock.unlock();
  idle.clear();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.max_idle = max_idle_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.opened = opened_;
  s.dropped = dropped_;
  return s;
}

}  // namespace sharesrv::db
