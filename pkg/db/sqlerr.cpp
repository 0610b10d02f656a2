#include "pkg/db/sqlerr.h"

namespace sharesrv::db {

bool IsDuplicateEntry(const errors::Error& err) {
  return err && err.Text().find("Duplicate entry") != std::string::npos;
}

errors::Error ServerError(unsigned code, std::string_view sqlstate, std::string_view message) {
  if (sqlstate.empty()) return errors::Errorf("Error {}: {}", code, message);
  return errors::Errorf("Error {} ({}): {}", code, sqlstate, message);
}

}  // namespace sharesrv::db
