#include "pkg/db/pool.h"

#include <algorithm>

#include "pkg/task/class.h"
#include "pkg/task/run_stamp.h"
#include "pkg/waits/request.h"
#include "pkg/waits/waits.h"

namespace sharesrv::db {
namespace {

// Times a statement is tried again on another connection when the one it
// got from the idle list turned out dead before the statement ran.
constexpr int kDeadConnRetries = 2;

// host:port, an IPv6 host in brackets.
std::string AddrOf(const ConnConfig& cfg) {
  const bool v6 = cfg.host.find(':') != std::string::npos;
  return (v6 ? "[" + cfg.host + "]" : cfg.host) + ":" + std::to_string(cfg.port);
}

}  // namespace

// One caller waiting for its turn, on its own stack; mu_ guards it.
struct Pool::Waiter : FairQueue::Node {
  // Handed a turn: a connection, or none, a slot to open one in.
  void Give(std::unique_ptr<Conn> c) {
    handed = true;
    conn = std::move(c);
    turn.NotifyOne();  // under mu_: the waiter cannot leave before this returns
  }

  std::string_view cls;
  task::CondVar turn;
  bool handed = false;
  std::unique_ptr<Conn> conn;
};

Pool::Pool(ConnConfig cfg)
    : cfg_(std::move(cfg)),
      outages_("mysql", AddrOf(cfg_), "database", cfg_.database),
      below_cap_([this](std::string_view cls) { return BelowCapLocked(cls); }) {}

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

void Pool::SetMaxPerClass(int n) {
  std::lock_guard lock(mu_);
  max_per_class_ = n < 0 ? kDefaultMaxPerClass : n;
  GrantSlotsLocked();
}

int Pool::MaxPerClassLocked() const {
  int cap = max_per_class_ >= 0 ? max_per_class_ : std::max(1, max_open_ / 2);
  if (max_open_ <= 0) return max_per_class_ > 0 ? max_per_class_ : 0;
  return cap >= max_open_ ? 0 : cap;
}

bool Pool::BelowCapLocked(std::string_view cls) const {
  int cap = MaxPerClassLocked();
  if (cap == 0) return true;
  auto it = held_.find(cls);
  return it == held_.end() || it->second < cap;
}

void Pool::HoldLocked(std::string_view cls) {
  auto it = held_.find(cls);
  if (it == held_.end()) it = held_.emplace(std::string(cls), 0).first;
  ++it->second;
}

void Pool::UnholdLocked(std::string_view cls) {
  auto it = held_.find(cls);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(Deadline deadline, std::string_view cls,
                                                    bool* reused) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return {nullptr, ErrClosed};
    if (deadline.Expired()) return {nullptr, ErrDeadlineExceeded};
    std::unique_ptr<Conn> conn;
    // Callers already waiting go first: while any that may be served waits,
    // nothing is idle. A class at its cap waits for its own to come back.
    bool my_turn = BelowCapLocked(cls) && !waiting_.Waits(below_cap_);
    if (my_turn && !idle_.empty()) {
      PreferLocal();
      conn = std::move(idle_.back());
      idle_.pop_back();
      HoldLocked(cls);
      // The check may be a system call: made outside the lock, which every
      // statement's acquire and release of this pool takes.
      lock.unlock();
      if (conn->Alive()) {
        *reused = true;
        return {std::move(conn), errors::Error{}};
      }
      lock.lock();
      UnholdLocked(cls);
      --open_;
      ++dropped_;
      GrantSlotsLocked();
      lock.unlock();
      conn.reset();
      lock.lock();
      continue;
    }
    if (my_turn && (max_open_ <= 0 || open_ < max_open_)) {
      ++open_;  // a slot of our own to open a connection in
      HoldLocked(cls);
    } else {
      if (auto err = AwaitTurnLocked(lock, deadline, cls, &conn)) return {nullptr, err};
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
      UnholdLocked(cls);
      GrantSlotsLocked();
      lock.unlock();
      outages_.Failed(err);
      return {nullptr, err};
    }
    ++opened_;
    *reused = false;
    return {std::move(fresh), errors::Error{}};
  }
}

errors::Error Pool::AwaitTurnLocked(std::unique_lock<std::mutex>& lock, Deadline deadline,
                                    std::string_view cls, std::unique_ptr<Conn>* conn) {
  Waiter w;
  w.cls = cls;
  waiting_.Push(&w, cls);
  GrantSlotsLocked();  // in case something is free that only this class may take
  while (!w.handed && !closed_ && !deadline.Expired()) {
    (void)w.turn.WaitUntil(lock, deadline.At());
  }
  if (w.Queued()) waiting_.Remove(&w);
  if (!w.handed) return closed_ ? ErrClosed : ErrDeadlineExceeded;
  if (closed_ || deadline.Expired()) {
    // Handed a turn just as time ran out: pass it on, or the waiters
    // behind would sleep while the connection sits unused.
    std::unique_ptr<Conn> unused = PutBackLocked(std::move(w.conn), cls);
    lock.unlock();
    unused.reset();
    lock.lock();
    return closed_ ? ErrClosed : ErrDeadlineExceeded;
  }
  *conn = std::move(w.conn);
  return {};
}

std::unique_ptr<Conn> Pool::PutBackLocked(std::unique_ptr<Conn> conn, std::string_view cls) {
  UnholdLocked(cls);
  if (conn && conn->Broken()) {
    ++dropped_;
  } else if (conn && !closed_ && (max_open_ <= 0 || open_ <= max_open_)) {
    if (auto* next = static_cast<Waiter*>(waiting_.Pop(below_cap_))) {
      HoldLocked(next->cls);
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
  while (!idle_.empty() || max_open_ <= 0 || open_ < max_open_) {
    auto* next = static_cast<Waiter*>(waiting_.Pop(below_cap_));
    if (next == nullptr) return;
    HoldLocked(next->cls);
    if (idle_.empty()) {
      ++open_;
      next->Give(nullptr);
    } else {
      // Kept while its class's waiters were held back; a dead one fails
      // its statement, which a reused connection may retry.
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      next->Give(std::move(conn));
    }
  }
}

void Pool::PreferLocal() {
  auto* rt = task::Runtime::Current();
  if (rt == nullptr) return;
  const void* here = &rt->Io();
  const uint64_t run = task::RunStamp();
  // The most recently returned few only: the search stays cheap and the
  // list stays close to last in, first out. The one this very run handed
  // back comes first (its liveness check is free, see Conn::Alive), then
  // the first of the caller's loop.
  constexpr size_t kLook = 8;
  size_t n = std::min(idle_.size(), kLook);
  size_t pick = 0;
  for (size_t i = 1; i <= n; ++i) {
    const auto& c = idle_[idle_.size() - i];
    if (c->IdleRun() == run) {
      pick = i;
      break;
    }
    if (pick == 0 && c->Loop() == here) pick = i;
  }
  if (pick > 1) std::swap(idle_[idle_.size() - pick], idle_.back());
}

void Pool::Release(std::unique_ptr<Conn> conn, std::string_view cls) {
  conn->MarkIdle(task::RunStamp());
  std::unique_lock lock(mu_);
  std::unique_ptr<Conn> unused = PutBackLocked(std::move(conn), cls);
  lock.unlock();  // closing a connection may write to its socket
}

void Pool::Observe(const Conn& conn, const errors::Error& err) {
  // A statement the server refused (a duplicate key, a lock wait) was
  // answered; a connection lost or abandoned on its deadline was not.
  if (err && conn.Broken()) {
    outages_.Failed(err);
  } else {
    outages_.Succeeded();
  }
}

errors::Error Pool::Ping(Deadline deadline) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::string_view cls = task::Class();
    auto [conn, err] = Acquire(deadline, cls, &reused);
    if (err) return err;
    err = conn->Ping(deadline);
    Observe(*conn, err);
    bool retry = err && reused && conn->Broken() && !errors::Is(err, ErrDeadlineExceeded) &&
                 attempt < kDeadConnRetries;
    Release(std::move(conn), cls);
    if (!retry) return err;
  }
}

errors::Error Pool::Run(Deadline deadline, std::string_view sql, std::span<const Value> args,
                        Rows* rows, ExecResult* result) {
  waits::Timer timer(waits::Kind::kMySQL);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::string_view cls = task::Class();
    auto [conn, err] = Acquire(deadline, cls, &reused);
    if (err) return err;
    const auto sent = std::chrono::steady_clock::now();
    Conn::Outcome out = conn->Run(deadline, sql, args, rows, result);
    // The exchange alone, for the request's figures (waits/request.h).
    waits::AddStatement(std::chrono::steady_clock::now() - sent);
    Observe(*conn, out.err);
    Release(std::move(conn), cls);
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
  while (auto* w = static_cast<Waiter*>(waiting_.Pop())) w->turn.NotifyOne();
  lock.unlock();
  idle.clear();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.max_idle = max_idle_;
  s.max_per_class = MaxPerClassLocked();
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.opened = opened_;
  s.dropped = dropped_;
  s.waiting = static_cast<int>(waiting_.Size());
  return s;
}

}  // namespace sharesrv::db
