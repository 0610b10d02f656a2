#pragma once
// Rows as maps of texts: what Select gives.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace libs::db {

// One row: column name to the column's value as text (NULL is the empty text).
class OneRow : public std::map<std::string, std::string, std::less<>> {
 public:
  using map::map;

  bool Exist(std::string_view field) const { return find(field) != end(); }
  // The text, empty when the column is absent.
  std::string Get(std::string_view field) const;
  // The text read as a decimal integer; 0 when absent or unreadable.
  long GetInt(std::string_view field) const;
  int64_t GetInt64(std::string_view field) const;
  void Set(std::string_view field, std::string value) {
    insert_or_assign(std::string(field), std::move(value));
  }
};

using Results = std::vector<OneRow>;

}  // namespace libs::db
