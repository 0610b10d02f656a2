#pragma once
// The package's statement queue: statements handed to Database::Queue run
// later on one background worker, in arrival order, one at a time, their
// results dropped.
//
// Start-up calls Start() once (it also makes the package cache); shutdown
// calls Stop(), which lets the statement in hand finish and reports how many
// were still queued.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/db/sql_pool.h"

namespace libs::db {

struct Database;

struct QueueItem {
  std::shared_ptr<SQLPool> DB;
  std::string Query;
  std::vector<Value> Params;
};

// A queue of statements with one worker.
class QueueList {
 public:
  // Statements that may wait at once; Push refuses more.
  static constexpr size_t kDefaultMaxItems = 10000;

  explicit QueueList(size_t max_items = kDefaultMaxItems) : max_items_(max_items) {}
  QueueList(const QueueList&) = delete;
  QueueList& operator=(const QueueList&) = delete;
  ~QueueList() { Stop(); }

  // Appends an item; false when the queue is full or stopped (warned).
  bool Push(QueueItem item);
  // Waits for the next item; nothing once the queue is stopped.
  std::optional<QueueItem> Pop();
  // Starts the worker thread (once).
  void Start();
  // Asks the worker to end and waits for it; an item it has taken still
  // runs. Items left queued are dropped and counted in one warning. Safe to
  // call from several threads at once and more than once: every call
  // returns once the worker has ended (a call from the worker itself only
  // asks it to end).
  void Stop();

  size_t Size() const;

 private:
  void Run();

  const size_t max_items_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<QueueItem> list_;  // guarded by mu_
  bool quit_ = false;           // guarded by mu_
  std::thread::id worker_id_;   // guarded by mu_
  // Set by Start under mu_ before quit_; joined by Stop under stop_mu_ once
  // quit_ is set, after which Start no longer touches it.
  std::thread worker_;
  std::mutex stop_mu_;  // one join at a time; later callers wait for it
};

// The package queue; null before Start.
QueueList* PackageQueue();

// Makes the package cache (group "default") and starts the package queue's
// worker. Called once by the process entry.
void Start();
// Stops the package queue's worker.
void Stop();

}  // namespace libs::db
