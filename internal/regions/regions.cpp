/*
 * Fetches region names from the database; the three lookups differ only in table and key column
 * and share one query helper.
 */
#include "internal/regions/regions.h"

#include <chrono>
#include <string_view>

#include "pkg/db/db.h"

namespace sharesrv::regions {
namespace {

// Bound of one name read.
constexpr std::chrono::seconds kQueryTimeout{5};

// `id` is bound to the single `?` in `sql`. The row is read only after the query succeeded, and
// either error goes back with an empty name.
errors::Result<std::string> Name(std::string_view sql, int32_t id) {
  auto [row, err] = db::Engine()->QueryRow(kQueryTimeout, sql, id);
  if (err) return {{}, err};
  std::string name;
  if (auto scan_err = row.Scan(name)) return {{}, scan_err};
  return {std::move(name), errors::Error{}};
}

}  // namespace

errors::Result<std::string> GetProvinceName(int32_t provinceID) {
  return Name("SELECT `name` FROM province WHERE `province_id`=? LIMIT 1", provinceID);
}

errors::Result<std::string> GetCityName(int32_t cityID) {
  return Name("SELECT `name` FROM city WHERE `city_id`=? LIMIT 1", cityID);
}

errors::Result<std::string> GetAreaName(int32_t areaID) {
  return Name("SELECT `name` FROM area WHERE `area_id`=? LIMIT 1", areaID);
}

}  // namespace sharesrv::regions
