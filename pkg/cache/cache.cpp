/*
 * Keeps values in a default store and in named stores made on first Set. Operations on keys
 * resolve their store through Select, which holds groups_mu_ only for that step, and then lock the
 * store's own mutex, so slow work in one group does not block another.
 */
#include "pkg/cache/cache.h"

#include <mutex>

namespace sharesrv::cache {

std::shared_ptr<Cache::Store> Cache::Select(Groups group, bool create) const {
  // The default store is a member; hand it out without an owner.
  if (group.size() == 0) return std::shared_ptr<Store>(std::shared_ptr<Store>(), &default_);
  std::string_view name = *group.begin();
  {
    std::shared_lock lock(groups_mu_);
    if (auto it = groups_.find(name); it != groups_.end()) return it->second;
  }
  if (!create) return nullptr;
  // Made under the exclusive lock, so concurrent first Sets agree on one group.
  std::unique_lock lock(groups_mu_);
  auto& slot = groups_[std::string(name)];
  // Another thread may have made the group between the two locks; its store is then reused.
  if (!slot) slot = std::make_shared<Store>();
  return slot;
}

void Cache::Set(std::string_view key, std::any value, Groups group) {
  auto store = Select(group, true);
  std::unique_lock lock(store->mu);
  // Looking up by view first means a std::string key is built only for a new entry.
  auto it = store->entries.find(key);
  if (it != store->entries.end()) {
    it->second = std::move(value);
  } else {
    store->entries.emplace(std::string(key), std::move(value));
  }
}

std::pair<std::any, bool> Cache::Get(std::string_view key, Groups group) const {
  auto store = Select(group, false);
  if (!store) return {std::any(), false};
  std::shared_lock lock(store->mu);
  auto it = store->entries.find(key);
  if (it == store->entries.end()) return {std::any(), false};
  // The value is copied under the lock, so a later Set or Reset does not affect what the caller
  // got.
  return {it->second, true};
}

std::pair<std::any, bool> Cache::GetWithNew(std::string_view key,
                                            const std::function<errors::Result<std::any>()>& make,
                                            Groups group) {
  if (auto got = Get(key, group); got.second) return got;
  // No lock is held here, so make may use the cache itself. Two threads that miss together can
  // both run it: each returns its own value and the later Set stays stored.
  auto [value, err] = make();
  // The error itself is dropped; the caller sees only false, and nothing is stored, so the next
  // call tries again.
  if (err) return {std::any(), false};
  Set(key, value, group);
  return {std::move(value), true};
}

void Cache::Reset(std::string_view key, Groups group) {
  auto store = Select(group, false);
  if (!store) return;
  std::unique_lock lock(store->mu);
  if (auto it = store->entries.find(key); it != store->entries.end()) store->entries.erase(it);
}

bool Cache::HasGroup(std::string_view name) const {
  std::shared_lock lock(groups_mu_);
  return groups_.find(name) != groups_.end();
}

void Cache::ResetGroup(std::string_view group) {
  std::shared_ptr<Store> dropped;  // released after the lock
  std::unique_lock lock(groups_mu_);
  if (auto it = groups_.find(group); it != groups_.end()) {
    // Threads that already selected this store keep it alive and finish on it, while later lookups
    // no longer find it.
    dropped = std::move(it->second);
    groups_.erase(it);
  }
}

void Cache::ResetPrefix(std::string_view prefix, Groups group) {
  auto store = Select(group, false);
  if (!store) return;
  std::unique_lock lock(store->mu);
  // The whole scan runs under the exclusive lock, so other users of this store wait until it ends.
  std::erase_if(store->entries,
                [prefix](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace sharesrv::cache
