#pragma once
// A process-local key/value store with a default store and named groups.
// Entries never expire; they live until replaced or dropped by key, by key
// prefix or by group. Every operation takes an optional list of group names
// of which only the first counts.
//
// A Cache names the kinds of value it holds; each entry is a shared
// reference to one of them (std::shared_ptr<T>), kept as given and never
// copied, so a value may be changed in place by its readers (with its own
// synchronisation). A store that holds two kinds by design, say a load
// marker beside records, lists both:
//
//   cache::Cache<const Rows, const cache::Marker> c;
//   c.Set("m1_x", std::make_shared<const Rows>(rows));
//   c.Set("m1", cache::MakeMarker(), {"mch@tag"});
//   auto [rows, err] = c.Get<const Rows>("m1_x");  // null, no error: a miss
//                                                   // ErrWrongType: the entry
//                                                   // holds another kind
//
// Threading: every operation may be called from any thread without outside
// locking. Entries live in kShards shards by hash of group and key, each
// under its own readers-writer lock, so reads and writes of different keys
// rarely meet; a read takes one shared lock and copies one shared pointer.
// A write changes one entry of one shard in place. Making a group takes one
// more lock, only when a key is new. Prefix and group drops walk the shards
// one at a time; entries stored meanwhile may or may not be seen.

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::cache {

// The optional group of an operation: empty for the default store, else the
// first name is the group.
using Groups = std::initializer_list<std::string_view>;

// A typed read found an entry of another kind than the one asked for.
inline constexpr errors::Node kWrongTypeNode{"cache entry holds another type"};
inline constinit const errors::Error ErrWrongType{&kWrongTypeNode};

// The empty value of load markers.
struct Marker {};
inline std::shared_ptr<const Marker> MakeMarker() {
  return std::make_shared<const Marker>();
}

namespace detail {

// Where an entry lives: the default store, or a group by name.
struct KeyView {
  bool grouped;
  std::string_view group;
  std::string_view key;
};

struct Key {
  bool grouped;
  std::string group;
  std::string key;
  KeyView view() const { return {grouped, group, key}; }
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(const KeyView& k) const noexcept {
    size_t h = std::hash<std::string_view>{}(k.key);
    if (k.grouped) h ^= std::hash<std::string_view>{}(k.group) * 0x9e3779b97f4a7c15ULL + 1;
    return h;
  }
  size_t operator()(const Key& k) const noexcept { return (*this)(k.view()); }
};

struct KeyEq {
  using is_transparent = void;
  static KeyView V(const KeyView& k) { return k; }
  static KeyView V(const Key& k) { return k.view(); }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    KeyView x = V(a), y = V(b);
    return x.grouped == y.grouped && x.key == y.key && x.group == y.group;
  }
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

inline KeyView Where(std::string_view key, Groups group) {
  if (group.size() == 0) return {false, {}, key};
  return {true, *group.begin(), key};
}

}  // namespace detail

template <typename... Ts>
class Cache {
  static_assert(sizeof...(Ts) >= 1, "a cache holds at least one kind of value");

 public:
  // One entry: a shared reference to one of the kinds.
  using Value = std::variant<std::shared_ptr<Ts>...>;
  static constexpr size_t kShards = 64;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores the value under the key, replacing any previous one. A missing
  // group is made; two first Sets on a new group share the same group and
  // both entries stay.
  void Set(std::string_view key, Value value, Groups group = {});

  // The entry under the key, when there is one. A missing group is not made.
  std::optional<Value> Get(std::string_view key, Groups group = {}) const;

  // The entry as a T: the stored pointer on a hit; null and no error on a
  // miss; null and ErrWrongType (with the key) when the entry holds another
  // kind. A stored null pointer reads as a miss.
  template <typename T>
  errors::Result<std::shared_ptr<T>> Get(std::string_view key, Groups group = {}) const;

  // Get<T>; on a miss `make` is called and, unless it fails (its error is
  // returned), its value is stored and returned. Two callers that miss at
  // once may both call `make`; the later Set wins.
  template <typename T>
  errors::Result<std::shared_ptr<T>> GetWithNew(
      std::string_view key, const std::function<errors::Result<std::shared_ptr<T>>()>& make,
      Groups group = {});

  // Drops one key. A missing group is left alone (not made); a group whose
  // last key goes stays, empty.
  void Reset(std::string_view key, Groups group = {});

  // Whether the group exists (made by a Set, not yet dropped).
  bool HasGroup(std::string_view name) const;

  // Drops a whole group with its entries.
  void ResetGroup(std::string_view group);

  // Drops every key beginning with the prefix (the empty prefix drops all).
  void ResetPrefix(std::string_view prefix, Groups group = {});

 private:
  using Map = std::unordered_map<detail::Key, Value, detail::KeyHash, detail::KeyEq>;

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map entries;  // guarded by mu
  };

  Shard& ShardOf(const detail::KeyView& k) const { return shards_[detail::KeyHash{}(k) % kShards]; }
  static void Store(Shard& s, const detail::KeyView& k, Value&& value);
  template <typename Pred>
  void EraseIf(Pred pred);

  mutable std::array<Shard, kShards> shards_;
  // The groups that exist. Guards, shared, the making of new keys in groups,
  // so that a group drop (exclusive) never leaves an entry behind.
  mutable std::shared_mutex groups_mu_;
  std::unordered_set<std::string, detail::NameHash, std::equal_to<>>
      groups_;  // guarded by groups_mu_
};

template <typename... Ts>
void Cache<Ts...>::Store(Shard& s, const detail::KeyView& k, Value&& value) {
  std::unique_lock lock(s.mu);
  if (auto it = s.entries.find(k); it != s.entries.end()) {
    it->second = std::move(value);
  } else {
    s.entries.emplace(detail::Key{k.grouped, std::string(k.group), std::string(k.key)},
                      std::move(value));
  }
}

template <typename... Ts>
void Cache<Ts...>::Set(std::string_view key, Value value, Groups group) {
  detail::KeyView k = detail::Where(key, group);
  Shard& s = ShardOf(k);
  {
    // The common write: an entry that exists is replaced in its shard only.
    std::unique_lock lock(s.mu);
    if (auto it = s.entries.find(k); it != s.entries.end()) {
      it->second = std::move(value);
      return;
    }
  }
  if (!k.grouped) {
    Store(s, k, std::move(value));
    return;
  }
  {
    std::shared_lock lock(groups_mu_);
    if (groups_.find(k.group) != groups_.end()) {
      Store(s, k, std::move(value));
      return;
    }
  }
  std::unique_lock lock(groups_mu_);
  groups_.emplace(k.group);
  Store(s, k, std::move(value));
}

template <typename... Ts>
auto Cache<Ts...>::Get(std::string_view key, Groups group) const -> std::optional<Value> {
  detail::KeyView k = detail::Where(key, group);
  Shard& s = ShardOf(k);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(k);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

template <typename... Ts>
template <typename T>
errors::Result<std::shared_ptr<T>> Cache<Ts...>::Get(std::string_view key, Groups group) const {
  static_assert((std::is_same_v<T, Ts> || ...), "the cache holds no values of this type");
  detail::KeyView k = detail::Where(key, group);
  Shard& s = ShardOf(k);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(k);
  if (it == s.entries.end()) return {nullptr, {}};
  if (const auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return {*p, {}};
  lock.unlock();
  return {nullptr, errors::Wrapf(ErrWrongType, "key {}", key)};
}

template <typename... Ts>
template <typename T>
errors::Result<std::shared_ptr<T>> Cache<Ts...>::GetWithNew(
    std::string_view key, const std::function<errors::Result<std::shared_ptr<T>>()>& make,
    Groups group) {
  auto got = Get<T>(key, group);
  if (got.first || got.second) return got;
  auto made = make();
  if (made.second) return {nullptr, made.second};
  Set(key, made.first, group);
  return made;
}

template <typename... Ts>
void Cache<Ts...>::Reset(std::string_view key, Groups group) {
  detail::KeyView k = detail::Where(key, group);
  Shard& s = ShardOf(k);
  std::unique_lock lock(s.mu);
  if (auto it = s.entries.find(k); it != s.entries.end()) s.entries.erase(it);
}

template <typename... Ts>
bool Cache<Ts...>::HasGroup(std::string_view name) const {
  std::shared_lock lock(groups_mu_);
  return groups_.find(name) != groups_.end();
}

template <typename... Ts>
template <typename Pred>
void Cache<Ts...>::EraseIf(Pred pred) {
  for (Shard& s : shards_) {
    std::vector<Value> dropped;  // released after the lock
    std::unique_lock lock(s.mu);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (pred(it->first)) {
        dropped.push_back(std::move(it->second));
        it = s.entries.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
  }
}

template <typename... Ts>
void Cache<Ts...>::ResetGroup(std::string_view group) {
  // Exclusive: no new key enters the group while its entries are dropped.
  std::unique_lock lock(groups_mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  groups_.erase(it);
  EraseIf([group](const detail::Key& k) { return k.grouped && k.group == group; });
}

template <typename... Ts>
void Cache<Ts...>::ResetPrefix(std::string_view prefix, Groups group) {
  detail::KeyView where = detail::Where(prefix, group);
  EraseIf([&](const detail::Key& k) {
    return k.grouped == where.grouped && k.group == where.group && k.key.starts_with(prefix);
  });
}

}  // namespace sharesrv::cache
