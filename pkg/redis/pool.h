#pragma once
// A bounded pool of connections shared by every thread and task of a client.
// Connections are dialled on demand up to the size; a caller that finds all
// of them busy waits up to the pool time-out (a task suspends, a thread
// blocks). Broken connections are dropped
// when returned, and idle ones the server closed are dropped when taken, so
// the next use dials afresh.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/redis/conn.h"
#include "pkg/redis/options.h"
#include "pkg/task/sync.h"

namespace sharesrv::redis {

struct PoolStats {
  int open = 0;           // connections in use or idle
  int idle = 0;           // connections waiting in the pool
  uint64_t dials = 0;     // successful dials
  uint64_t stale = 0;     // idle connections found closed and dropped
  uint64_t timeouts = 0;  // waits that ended with ErrPoolTimeout
};

class Pool {
 public:
  // `o` must be resolved (see Resolve).
  explicit Pool(Options o) : opts_(std::move(o)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one command; give it back with Put. With `within`
  // above zero the wait for a free connection and a new connection's dial,
  // AUTH and SELECT each end by then as well (the connection then carries
  // the shortened read time-out; the caller sets it back).
  errors::Result<std::unique_ptr<Conn>> Get(
      std::chrono::milliseconds within = std::chrono::milliseconds(0));
  void Put(std::unique_ptr<Conn> c);

  // Drops the idle connections; busy ones are dropped when returned. Later
  // Gets fail with ErrClosed.
  void Close();

  PoolStats Stats() const;
  const Options& options() const { return opts_; }

 private:
  // Forgets one connection that was counted as open.
  void Release();

  const Options opts_;
  mutable std::mutex mu_;
  task::CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  PoolStats stats_;
};

}  // namespace sharesrv::redis
