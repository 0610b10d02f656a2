#include "libs/db/queue.h"

#include <atomic>
#include <memory>
#include <utility>

#include "libs/db/cache.h"
#include "pkg/log/log.h"
#include "pkg/task/outside.h"

namespace libs::db {
namespace log = sharesrv::log;

bool QueueList::Push(QueueItem item) {
  {
    std::lock_guard lock(mu_);
    if (!quit_ && list_.size() < max_items_) {
      list_.push_back(std::move(item));
      ready_.notify_one();
      return true;
    }
    if (quit_) {
      log::Warnw("db queue stopped, statement dropped", "query", item.Query);
      return false;
    }
  }
  log::Warnw("db queue full, statement dropped", "query", item.Query, "max", max_items_);
  return false;
}

std::optional<QueueItem> QueueList::Pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return quit_ || !list_.empty(); });
  if (quit_) return std::nullopt;
  QueueItem item = std::move(list_.front());
  list_.pop_front();
  return item;
}

void QueueList::Start() {
  std::lock_guard lock(mu_);
  if (quit_ || worker_.joinable()) return;
  worker_ = std::thread([this] { Run(); });
  worker_id_ = worker_.get_id();
}

void QueueList::Run() {
  sharesrv::task::OutsideThread outside("sql queue worker");
  while (auto item = Pop()) {
    // A taken statement always runs, even when Stop comes meanwhile.
    auto [res, err] = item->DB->Exec(item->Query, item->Params);
    if (err) log::Warnw("db queue statement failed", "query", item->Query, "err", err);
  }
}

void QueueList::Stop() {
  bool on_worker = false;
  {
    std::lock_guard lock(mu_);
    on_worker = worker_id_ == std::this_thread::get_id();
  }
  // Concurrent callers queue here, so only one of them joins the thread and
  // the others return after it has ended too.
  std::unique_lock stop_lock(stop_mu_, std::defer_lock);
  if (!on_worker) stop_lock.lock();
  size_t left = 0;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    left = list_.size();
    list_.clear();
    ready_.notify_all();
  }
  if (left > 0) log::Warnw("db queue stopped with statements left", "dropped", left);
  // The worker finishes the statement in hand; each is bounded by the
  // connections' read and write time-outs.
  if (!on_worker && worker_.joinable()) worker_.join();
}

size_t QueueList::Size() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

namespace {

std::mutex package_mu;
std::unique_ptr<QueueList> package_queue;  // guarded by package_mu
std::atomic<QueueList*> package_queue_ptr{nullptr};

}  // namespace

QueueList* PackageQueue() {
  return package_queue_ptr.load(std::memory_order_acquire);
}

PackageCache& Cache() {
  static PackageCache cache;
  return cache;
}

void Start() {
  std::lock_guard lock(package_mu);
  Cache().Init();
  if (package_queue != nullptr) return;
  package_queue = std::make_unique<QueueList>();
  package_queue->Start();
  package_queue_ptr.store(package_queue.get(), std::memory_order_release);
}

void Stop() {
  std::lock_guard lock(package_mu);
  // The queue object stays, stopped, so a late Queue call is refused rather
  // than reaching freed memory.
  if (package_queue != nullptr) package_queue->Stop();
}

}  // namespace libs::db
