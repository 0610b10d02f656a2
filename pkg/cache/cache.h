#pragma once
// A process-local key/value store with a default store and named groups.
// Entries never expire; they live until replaced or dropped by key, by key
// prefix or by group. Every operation takes an optional list of group names
// of which only the first counts:
//
//   cache.Set("m1_x", std::make_shared<const Rows>(rows), {"mch@tag"});
//   auto rows = cache.Get<const Rows>("m1_x", {"mch@tag"});
//
// Values are kept as given (std::any); store shared pointers so that reads
// hand out references instead of copies. Reads take a shared lock only;
// writes are rare (first loads and change events).

#include <any>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "libs/errors/error.h"

namespace sharesrv::cache {

// The optional group of an operation: empty for the default store, else the
// first name is the group.
using Groups = std::initializer_list<std::string_view>;

class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores the value under the key, replacing any previous one. A missing
  // group is made; two first Sets on a new group share the same group.
  void Set(std::string_view key, std::any value, Groups group = {});

  // The value and whether it was found. A missing group is not made.
  std::pair<std::any, bool> Get(std::string_view key, Groups group = {}) const;

  // The stored shared pointer when the entry holds a std::shared_ptr<T>
  // (for a const T, a std::shared_ptr of the non-const type matches too);
  // null when missing or of another type.
  template <typename T>
  std::shared_ptr<T> Get(std::string_view key, Groups group = {}) const;

  // The value under the key; on a miss `make` is called and, unless it
  // fails, its value is stored and returned. Two callers that miss at once
  // may both call `make`; the later Set wins.
  std::pair<std::any, bool> GetWithNew(std::string_view key,
                                       const std::function<errors::Result<std::any>()>& make,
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  struct Store {
    mutable std::shared_mutex mu;
    Map<std::any> entries;
  };

  // The store an operation works on: the default store without a group,
  // else the group (null when it does not exist and `create` is false). The
  // pointer keeps a group alive while ResetGroup drops it.
  std::shared_ptr<Store> Select(Groups group, bool create) const;

  mutable Store default_;
  mutable std::shared_mutex groups_mu_;
  mutable Map<std::shared_ptr<Store>> groups_;
};

template <typename T>
std::shared_ptr<T> Cache::Get(std::string_view key, Groups group) const {
  auto [value, ok] = Get(key, group);
  if (!ok) return nullptr;
  if (auto* p = std::any_cast<std::shared_ptr<T>>(&value)) return *p;
  if constexpr (std::is_const_v<T>) {
    if (auto* p = std::any_cast<std::shared_ptr<std::remove_const_t<T>>>(&value)) return *p;
  }
  return nullptr;
}

}  // namespace sharesrv::cache
