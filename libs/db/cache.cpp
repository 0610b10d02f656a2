/*
 * Keeps the groups as a map of maps, with one mutex held for the whole of each operation. Only
 * Init and Set create groups; reads and deletes leave a missing one missing.
 */
#include "libs/db/cache.h"

namespace libs::db {

void PackageCache::Init() {
  std::lock_guard lock(mu_);
  data_[std::string(kDefaultGroup)];
}

void PackageCache::Set(const std::string& key, std::any value, std::string_view group) {
  std::lock_guard lock(mu_);
  auto it = data_.find(group);
  if (it == data_.end())
    it = data_.emplace(std::string(group), std::map<std::string, std::any>{}).first;
  it->second.insert_or_assign(key, std::move(value));
}

std::optional<std::any> PackageCache::Get(const std::string& key, std::string_view group) const {
  std::lock_guard lock(mu_);
  auto g = data_.find(group);
  if (g == data_.end()) return std::nullopt;
  auto it = g->second.find(key);
  if (it == g->second.end()) return std::nullopt;
  // The value is copied out while the lock is still held, so a later Set or Del cannot change it.
  return it->second;
}

void PackageCache::Del(const std::string& key, std::string_view group) {
  std::lock_guard lock(mu_);
  auto g = data_.find(group);
  if (g != data_.end()) g->second.erase(key);
}

}  // namespace libs::db
