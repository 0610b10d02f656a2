#pragma once
// The package's key/value cache with named groups; the group "default" is
// made at package start. Safe for concurrent use.

#include <any>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace libs::db {

class PackageCache {
 public:
  static constexpr std::string_view kDefaultGroup = "default";

  // Makes the group "default", empty.
  void Init();
  // Stores in the named group (made when missing), or in "default".
  void Set(const std::string& key, std::any value, std::string_view group = kDefaultGroup);
  // The value; nothing when the group or the key is missing.
  std::optional<std::any> Get(const std::string& key, std::string_view group = kDefaultGroup) const;
  // Removes the key when both group and key exist.
  void Del(const std::string& key, std::string_view group = kDefaultGroup);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::any>, std::less<>> data_;  // guarded by mu_
};

// The package cache; made by Start (queue.h).
PackageCache& Cache();

}  // namespace libs::db
