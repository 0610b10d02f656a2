/*
 * Keeps each namespace's pairs in a Cache and turns the whole set into a backup or a generic
 * value. The lock of NamespaceCache guards the set, each Cache's own lock guards its pairs, and
 * where both are needed the outer one is taken first. Caches are handed out as shared pointers, so
 * a holder can read and write pairs without the outer lock.
 */
#include "libs/sarnic/cache.h"

#include <mutex>

namespace sarnic {

std::optional<std::string> Cache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return std::nullopt;
  return it->second;
}

void Cache::Set(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  pairs_.insert_or_assign(key, value);
}

void Cache::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  pairs_.erase(key);
}

void Cache::Clear() {
  std::unique_lock lock(mu_);
  pairs_.clear();
}

std::map<std::string, std::string> Cache::Dump() const {
  std::shared_lock lock(mu_);
  return pairs_;
}

std::shared_ptr<Cache> NamespaceCache::MustGetCache(const std::string& ns) {
  {
    std::shared_lock lock(mu_);
    auto it = caches_.find(ns);
    if (it != caches_.end()) return it->second;
  }
  // Another thread may have made the cache between the two locks, so look again before making one.
  std::unique_lock lock(mu_);
  auto& slot = caches_[ns];
  if (!slot) slot = std::make_shared<Cache>();
  return slot;
}

void NamespaceCache::Drain() {
  std::unique_lock lock(mu_);
  // Callers still holding a cache keep it alive, but it is no longer part of the set.
  caches_.clear();
}

NamespaceMap NamespaceCache::Snapshot() const {
  std::shared_lock lock(mu_);
  NamespaceMap out;
  // Each namespace is copied whole, but a holder may change one while another is being copied, so
  // the result need not show a single moment.
  for (const auto& [name, cache] : caches_) out.emplace(name, cache->Dump());
  return out;
}

errors::Error NamespaceCache::Dump(const std::string& file) const {
  return WriteBackupFile(file, Snapshot());
}

errors::Error NamespaceCache::Load(const std::string& file) {
  // Runs before the read, so a failing file leaves the set empty; mu_ is not held while the file
  // is read.
  Drain();
  auto [namespaces, err] = ReadBackupFile(file);
  if (err) return err;
  std::unique_lock lock(mu_);
  for (auto& [name, pairs] : namespaces) {
    auto cache = std::make_shared<Cache>();
    for (auto& [k, v] : pairs) cache->Set(k, v);
    caches_[name] = std::move(cache);
  }
  return {};
}

namespace {

// Matches anywhere in the name, not just at the end; ParseContent tests ".yaml" first, so
// "config.yaml.json" is read as YAML.
bool IsDocument(const std::string& name) {
  return name.find(".yaml") != std::string::npos || name.find(".json") != std::string::npos;
}

// A document namespace's "content" parsed; nothing when it has none. Content
// that does not parse, or that is not a map, gives an empty map and the
// reason in `why`.
std::optional<Value> ParseContent(const std::string& name, const Cache& cache,
                                  errors::Error* why = nullptr) {
  auto content = cache.Get("content");
  if (!content || content->empty()) return std::nullopt;
  const bool yaml = name.find(".yaml") != std::string::npos;
  auto [v, err] = yaml ? ParseYAML(*content) : ParseJSON(*content);
  // Null is let through: it becomes an empty map below, without an error.
  if (!err && v.kind != Value::Kind::kMap && v.kind != Value::Kind::kNull) {
    err = errors::Errorf("the document is not a map ({})", v.KindName());
  }
  if (err) {
    if (why) *why = err;
    return Value::Map();
  }
  if (v.kind == Value::Kind::kNull) return Value::Map();
  return std::move(v);
}

}  // namespace

errors::Error NamespaceCache::ContentError(const std::string& ns) const {
  std::shared_lock lock(mu_);
  auto it = caches_.find(ns);
  if (it == caches_.end() || !IsDocument(ns)) return {};
  errors::Error why;
  (void)ParseContent(ns, *it->second, &why);  // only the reason is wanted
  return why;
}

Value NamespaceCache::Generic() const {
  Value out = Value::Map();
  std::shared_lock lock(mu_);
  for (const auto& [name, cache] : caches_) {
    if (IsDocument(name)) {
      // No content means no entry at all, unlike bad content, which adds an empty map.
      if (auto v = ParseContent(name, *cache)) out.map.emplace_back(name, std::move(*v));
      continue;
    }
    Value flat = Value::Map();
    for (auto& [k, v] : cache->Dump()) flat.map.emplace_back(k, Value::Text(v));
    out.map.emplace_back(name, std::move(flat));
  }
  return out;
}

}  // namespace sarnic
