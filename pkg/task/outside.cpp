#include "pkg/task/outside.h"

#include <mutex>
#include <set>
#include <string>

namespace sharesrv::task {

namespace detail {
constinit std::atomic<int64_t> g_live_tasks{0};
}  // namespace detail

namespace {

std::mutex g_mu;
// Live guards by name. Built on first use and never destroyed, so threads
// that end during process exit still find it.
std::multiset<std::string>* Names() {
  static auto* names = new std::multiset<std::string>();
  return names;
}
std::atomic<int64_t> g_outside{0};

}  // namespace

int64_t LiveTasks() {
  return detail::g_live_tasks.load(std::memory_order_relaxed);
}

OutsideThread::OutsideThread(const char* name) : name_(name) {
  std::lock_guard lock(g_mu);
  Names()->insert(name_);
  g_outside.fetch_add(1, std::memory_order_relaxed);
}

OutsideThread::~OutsideThread() {
  std::lock_guard lock(g_mu);
  auto* names = Names();
  if (auto it = names->find(name_); it != names->end()) names->erase(it);
  g_outside.fetch_sub(1, std::memory_order_relaxed);
}

int64_t OutsideThreadCount() {
  return g_outside.load(std::memory_order_relaxed);
}

std::vector<std::string> OutsideThreadNames() {
  std::lock_guard lock(g_mu);
  auto* names = Names();
  return {names->begin(), names->end()};
}

}  // namespace sharesrv::task
