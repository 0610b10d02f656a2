/*
 * Looks a column up by name and converts its text to integers; an absent column hands the number
 * parsers an empty text.
 */
#include "libs/db/one_row.h"

#include "libs/utils/strconv.h"

namespace libs::db {

std::string OneRow::Get(std::string_view field) const {
  auto it = find(field);
  return it == end() ? std::string() : it->second;
}

long OneRow::GetInt(std::string_view field) const {
  return libs::utils::Atoi(Get(field));
}

int64_t OneRow::GetInt64(std::string_view field) const {
  return libs::utils::Atoi64(Get(field));
}

}  // namespace libs::db
