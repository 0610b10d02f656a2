#include "pkg/db/pool.h"

#include <algorithm>

#include "pkg/task/class.h"
#include "pkg/waits/waits.h"

namespace sharesrv::db {
namespace {

// Times a statement is tried again on another connection when the one it
// got from the idle list turned out dead before the statement ran.
constexpr int kDeadConnRetries = 2;

}  // namespace

// One caller waiting for its turn, on its own stack; mu_ guards it.
struct Pool::Waiter : FairQueue::Node {
  // Handed a turn: a connection, or none, a slot to open one in.
  void Give(std::unique_ptr<Conn> c) {
    handed = true;
    conn = std::move(c);
    turn.NotifyOne();  // under mu_: the waiter cannot leave before this returns
  }

  task::CondVar turn;
  bool handed = false;
  std::unique_ptr<Conn> conn;
};

void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  GrantSlotsLocked();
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
  GrantSlotsLocked();
  lock.unlock();
  surplus.clear();
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(Deadline deadline, bool* reused) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return {nullptr, ErrClosed};
    if (deadline.Expired()) return {nullptr, ErrDeadlineExceeded};
    std::unique_ptr<Conn> conn;
    // Callers already waiting go first: while any waits nothing is idle.
    if (waiting_.Empty() && !idle_.empty()) {
      PreferLocal();
      conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->Alive()) {
        *reused = true;
        return {std::move(conn), errors::Error{}};
      }
      --open_;
      ++dropped_;
      GrantSlotsLocked();
      lock.unlock();
      conn.reset();
      lock.lock();
      continue;
    }
    if (waiting_.Empty() && (max_open_ <= 0 || open_ < max_open_)) {
      ++open_;  // a slot of our own to open a connection in
    } else {
      if (auto err = AwaitTurnLocked(lock, deadline, &conn)) return {nullptr, err};
      if (conn) {
        *reused = true;
        return {std::move(conn), errors::Error{}};
      }
    }
    lock.unlock();
    auto [fresh, err] = Conn::Open(cfg_, deadline);
    lock.lock();
    if (err) {
      --open_;
      GrantSlotsLocked();
      return {nullptr, err};
    }
    ++opened_;
    *reused = false;
    return {std::move(fresh), errors::Error{}};
  }
}

errors::Error Pool::AwaitTurnLocked(std::unique_lock<std::mutex>& lock, Deadline deadline,
                                    std::unique_ptr<Conn>* conn) {
  Waiter w;
  waiting_.Push(&w, task::Class());
  while (!w.handed && !closed_ && !deadline.Expired()) {
    (void)w.turn.WaitUntil(lock, deadline.At());
  }
  if (w.Queued()) waiting_.Remove(&w);
  if (!w.handed) return closed_ ? ErrClosed : ErrDeadlineExceeded;
  if (closed_ || deadline.Expired()) {
    // Handed a turn just as time ran out: pass it on, or the waiters
    // behind would sleep while the connection sits unused.
    std::unique_ptr<Conn> unused = PutBackLocked(std::move(w.conn));
    lock.unlock();
    unused.reset();
    lock.lock();
    return closed_ ? ErrClosed : ErrDeadlineExceeded;
  }
  *conn = std::move(w.conn);
  return {};
}

std::unique_ptr<Conn> Pool::PutBackLocked(std::unique_ptr<Conn> conn) {
  if (conn && conn->Broken()) {
    ++dropped_;
  } else if (conn && !closed_ && (max_open_ <= 0 || open_ <= max_open_)) {
    if (auto* next = static_cast<Waiter*>(waiting_.Pop())) {
      next->Give(std::move(conn));
      return nullptr;
    }
    if (static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
      return nullptr;
    }
  }
  --open_;  // the connection is to be closed: its slot is free
  GrantSlotsLocked();
  return conn;
}

void Pool::GrantSlotsLocked() {
  if (closed_) return;
  while (!waiting_.Empty() && (max_open_ <= 0 || open_ < max_open_)) {
    ++open_;
    static_cast<Waiter*>(waiting_.Pop())->Give(nullptr);
  }
}

void Pool::PreferLocal() {
  auto* rt = task::Runtime::Current();
  if (rt == nullptr) return;
  const void* here = &rt->Io();
  // The most recently returned few only: the search stays cheap and the
  // list stays close to last in, first out.
  constexpr size_t kLook = 8;
  size_t n = std::min(idle_.size(), kLook);
  for (size_t i = 1; i <= n; ++i) {
    auto& c = idle_[idle_.size() - i];
    if (c->Loop() != here) continue;
    if (i > 1) std::swap(c, idle_.back());
    return;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  std::unique_ptr<Conn> unused = PutBackLocked(std::move(conn));
  lock.unlock();  // closing a connection may write to its socket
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
  return {std::move(rows), {}};
}

errors::Result<Row> Pool::QueryRowArgs(Deadline deadline, std::string_view sql,
                                       std::span<const Value> args) {
  auto [rows, err] = QueryArgs(deadline, sql, args);
  if (err) return {Row{}, err};
  if (rows.empty()) return {Row{}, ErrNoRows};
  return {std::move(rows.front()), {}};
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
  while (auto* w = static_cast<Waiter*>(waiting_.Pop())) w->turn.NotifyOne();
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
  s.waiting = static_cast<int>(waiting_.Size());
  return s;
}

}  // namespace sharesrv::db
