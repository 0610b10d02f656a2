#pragma once
// What the client keeps: per namespace a map of pairs, and the set of
// namespaces. Safe for concurrent use: the poll loop writes while the
// change callback decodes.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/errors/error.h"
#include "libs/sarnic/backup.h"
#include "libs/sarnic/value.h"

namespace sarnic {

// One namespace's pairs (also used for the release keys).
class Cache {
 public:
  std::optional<std::string> Get(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  void Clear();
  std::map<std::string, std::string> Dump() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> pairs_;  // guarded by mu_
};

class NamespaceCache {
 public:
  // The namespace's cache, made empty on first use; one namespace never
  // gets two caches.
  std::shared_ptr<Cache> MustGetCache(const std::string& ns);
  // Forgets every namespace.
  void Drain();
  // A copy of every namespace's pairs.
  NamespaceMap Snapshot() const;
  // Writes the backup file; see backup.h.
  errors::Error Dump(const std::string& file) const;
  // Replaces everything with the backup file's contents. On error the
  // caches are left empty.
  errors::Error Load(const std::string& file);
  // The generic value of all namespaces, name to value, for decoding:
  //  - a name containing ".yaml": its "content" parsed as YAML, when not
  //    empty (content that does not parse gives an empty map);
  //  - else a name without ".json": its flat pairs as texts;
  //  - else its "content" parsed as a JSON object the same way.
  Value Generic() const;
  // Why a document namespace's content decodes to nothing (Generic keeps
  // quiet about it): the parser's error with its position, or content that
  // is not a map. None when it is fine, empty or not a document namespace.
  errors::Error ContentError(const std::string& ns) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Cache>> caches_;  // guarded by mu_
};

}  // namespace sarnic
