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
// locking. Entries live in kShards shards by hash of group and key. A read
// takes no lock and writes no cache line that other threads' reads write:
// it pins its own epoch slot (epoch.h), finds the entry in the shard's
// published table, and copies the entry's pointer from the stripe of its
// thread, whose reference count is that stripe's own; the value stays alive
// as long as any copy is held. (The first kHotReads reads of a stored value
// count themselves and copy the stored pointer: stripes pay only for values
// that are read often.) Writes are serialised per shard. A new
// value for a stored key swaps one slot; a new key or a drop publishes a new
// table (a copy of the shard's entry pointers, so linear in the shard's
// size). What they replace or drop is freed once no reader can see it.
// Making a group takes one more lock, only when a key is new. Prefix
// and group drops walk the shards one at a time; entries stored meanwhile
// may or may not be seen.

#include <array>
#include <atomic>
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
#include "pkg/cache/epoch.h"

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
  // Reference counts a value is spread over, one per group of threads.
  static constexpr size_t kStripes = 16;
  // Reads of one stored value after which readers use its stripes.
  static constexpr uint32_t kHotReads = 64;

  Cache() = default;
  ~Cache();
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
  // Holds the stored value for the reference counts of one stripe: the
  // control block sits on cache lines of its own.
  struct alignas(64) Holder {
    explicit Holder(Value v) : value(std::move(v)) {}
    Value value;
  };

  // One entry, never changed once published except for its stripes, each
  // made on first use: a Value sharing the stored pointer whose reference
  // count is that of its own Holder, so readers of different stripes write
  // no common cache line.
  struct Node {
    Node(size_t h, const detail::KeyView& k, Value&& v)
        : hash(h), key{k.grouped, std::string(k.group), std::string(k.key)}, value(std::move(v)) {}
    ~Node() {
      for (auto& s : stripes) delete s.load(std::memory_order_relaxed);
    }
    const Value& Stripe(size_t i) const;

    const size_t hash;
    const detail::Key key;
    const Value value;
    // Reads so far, counted up to kHotReads: a value read fewer times is
    // copied from `value` (its one count), which costs less than making
    // stripes for it.
    mutable std::atomic<uint32_t> reads{0};
    mutable std::atomic<Value*> stripes[kStripes] = {};
  };

  // A shard's entries: open addressing with linear probing. A published
  // table keeps its keys: a new value for a key that is there swaps that
  // slot's node; a new key or a drop publishes a new table.
  struct Table {
    explicit Table(size_t cap) : mask(cap - 1), slots(new std::atomic<Node*>[cap]()) {}
    // The slot holding the key, or null.
    std::atomic<Node*>* Find(size_t hash, const detail::KeyView& k) const;
    void Insert(Node* n);
    size_t mask;
    size_t count = 0;
    std::unique_ptr<std::atomic<Node*>[]> slots;
  };

  struct alignas(64) Shard {
    std::mutex mu;  // writers
    std::atomic<Table*> table{nullptr};
  };

  static size_t HashOf(const detail::KeyView& k) { return detail::KeyHash{}(k); }
  Shard& ShardOf(size_t hash) const { return shards_[hash % kShards]; }
  // Under the shard's lock: publishes a table of the current entries for
  // which `keep` holds, plus `add` (which replaces an entry of its key);
  // what goes is handed to `garbage`. `keep` sees every entry.
  template <typename Keep>
  static void Rewrite(Shard& s, Node* add, Keep keep, epoch::Garbage& garbage);
  // Stores the value (moved from only when stored); with `only_if_present`
  // only over an existing entry of the key.
  static bool Store(Shard& s, size_t hash, const detail::KeyView& k, Value& value,
                    bool only_if_present = false);
  template <typename Pred>
  void EraseIf(Pred pred);
  // The stored value's stripe for the calling thread; null on a miss.
  const Value* Find(const detail::KeyView& k) const;

  mutable std::array<Shard, kShards> shards_;
  // The groups that exist. Guards, shared, the making of new keys in groups,
  // so that a group drop (exclusive) never leaves an entry behind.
  mutable std::shared_mutex groups_mu_;
  std::unordered_set<std::string, detail::NameHash, std::equal_to<>>
      groups_;  // guarded by groups_mu_
};

template <typename... Ts>
Cache<Ts...>::~Cache() {
  // No reader or writer is left; what was retired is freed by the domain.
  for (Shard& s : shards_) {
    Table* t = s.table.load(std::memory_order_relaxed);
    if (t == nullptr) continue;
    for (size_t i = 0; i <= t->mask; ++i) delete t->slots[i].load(std::memory_order_relaxed);
    delete t;
  }
}

template <typename... Ts>
auto Cache<Ts...>::Node::Stripe(size_t i) const -> const Value& {
  Value* v = stripes[i].load(std::memory_order_acquire);
  if (v != nullptr) return *v;
  // The first reader of this stripe: a Value over the same object, counted
  // in a Holder of its own that keeps the stored value alive.
  auto made = std::make_unique<Value>(std::visit(
      [](const auto& p) -> Value {
        using P = std::decay_t<decltype(p)>;
        if (!p) return p;
        auto holder = std::make_shared<Holder>(Value(p));
        return P(holder, p.get());
      },
      value));
  Value* expected = nullptr;
  if (stripes[i].compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;  // another reader of the stripe was first
}

template <typename... Ts>
auto Cache<Ts...>::Table::Find(size_t hash, const detail::KeyView& k) const -> std::atomic<Node*>* {
  // seq_cst: a reader must see a node a writer swapped out before it retired
  // it, or be seen pinned (epoch.h). A slot never turns empty in a table.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Node* n = slots[i].load(std::memory_order_seq_cst);
    if (n == nullptr) return nullptr;
    if (n->hash == hash && detail::KeyEq{}(n->key, k)) return &slots[i];
  }
}

template <typename... Ts>
void Cache<Ts...>::Table::Insert(Node* n) {
  size_t i = n->hash & mask;
  while (slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask;
  slots[i].store(n, std::memory_order_relaxed);  // published with the table
  ++count;
}

template <typename... Ts>
template <typename Keep>
void Cache<Ts...>::Rewrite(Shard& s, Node* add, Keep keep, epoch::Garbage& garbage) {
  Table* old = s.table.load(std::memory_order_relaxed);
  std::vector<Node*> kept;
  size_t gone = 0;
  if (old != nullptr) {
    kept.reserve(old->count + 1);
    for (size_t i = 0; i <= old->mask; ++i) {
      Node* n = old->slots[i].load(std::memory_order_relaxed);
      if (n == nullptr) continue;
      bool replaced = add != nullptr && n->hash == add->hash && detail::KeyEq{}(n->key, add->key);
      if (!replaced && keep(n->key)) {
        kept.push_back(n);
      } else {
        garbage.Add(n);
        ++gone;
      }
    }
  }
  if (add == nullptr && gone == 0) return;  // nothing went and nothing came
  if (add != nullptr) kept.push_back(add);
  Table* next = nullptr;
  if (!kept.empty()) {
    size_t cap = 8;
    while (cap < kept.size() * 2) cap *= 2;  // at most half full
    next = new Table(cap);
    for (Node* n : kept) next->Insert(n);
  }
  // seq_cst: readers pinned after this see the new table (epoch.h).
  s.table.store(next, std::memory_order_seq_cst);
  garbage.Add(old);
}

template <typename... Ts>
bool Cache<Ts...>::Store(Shard& s, size_t hash, const detail::KeyView& k, Value& value,
                         bool only_if_present) {
  epoch::Garbage garbage;  // retired after the lock: deleters may use the cache
  std::lock_guard lock(s.mu);
  const Table* t = s.table.load(std::memory_order_relaxed);
  if (std::atomic<Node*>* slot = t != nullptr ? t->Find(hash, k) : nullptr) {
    // The key is there: only its slot changes.
    garbage.Add(slot->exchange(new Node(hash, k, std::move(value)), std::memory_order_seq_cst));
    return true;
  }
  if (only_if_present) return false;
  Rewrite(
      s, new Node(hash, k, std::move(value)), [](const detail::Key&) { return true; }, garbage);
  return true;
}

template <typename... Ts>
auto Cache<Ts...>::Find(const detail::KeyView& k) const -> const Value* {
  size_t hash = HashOf(k);
  const Table* t = ShardOf(hash).table.load(std::memory_order_seq_cst);
  if (t == nullptr) return nullptr;
  const std::atomic<Node*>* slot = t->Find(hash, k);
  if (slot == nullptr) return nullptr;
  const Node* n = slot->load(std::memory_order_seq_cst);
  if (n->reads.load(std::memory_order_relaxed) < kHotReads) {
    n->reads.fetch_add(1, std::memory_order_relaxed);
    return &n->value;
  }
  return &n->Stripe(epoch::ThreadIndex() % kStripes);
}

template <typename... Ts>
void Cache<Ts...>::Set(std::string_view key, Value value, Groups group) {
  detail::KeyView k = detail::Where(key, group);
  size_t hash = HashOf(k);
  Shard& s = ShardOf(hash);
  if (!k.grouped) {
    Store(s, hash, k, value);
    return;
  }
  // The common write: an entry that exists is replaced in its shard only.
  if (Store(s, hash, k, value, true)) return;
  {
    std::shared_lock lock(groups_mu_);
    if (groups_.find(k.group) != groups_.end()) {
      Store(s, hash, k, value);
      return;
    }
  }
  std::unique_lock lock(groups_mu_);
  groups_.emplace(k.group);
  Store(s, hash, k, value);
}

template <typename... Ts>
auto Cache<Ts...>::Get(std::string_view key, Groups group) const -> std::optional<Value> {
  epoch::Pin pin;
  const Value* v = Find(detail::Where(key, group));
  if (v == nullptr) return std::nullopt;
  return *v;
}

template <typename... Ts>
template <typename T>
errors::Result<std::shared_ptr<T>> Cache<Ts...>::Get(std::string_view key, Groups group) const {
  static_assert((std::is_same_v<T, Ts> || ...), "the cache holds no values of this type");
  {
    epoch::Pin pin;
    const Value* v = Find(detail::Where(key, group));
    if (v == nullptr) return {nullptr, {}};
    if (const auto* p = std::get_if<std::shared_ptr<T>>(v)) return {*p, {}};
  }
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
  size_t hash = HashOf(k);
  Shard& s = ShardOf(hash);
  epoch::Garbage garbage;
  std::lock_guard lock(s.mu);
  Rewrite(
      s, nullptr, [&](const detail::Key& have) { return !detail::KeyEq{}(have, k); }, garbage);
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
    epoch::Garbage garbage;  // released after the lock
    std::lock_guard lock(s.mu);
    Rewrite(
        s, nullptr, [&](const detail::Key& k) { return !pred(k); }, garbage);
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
