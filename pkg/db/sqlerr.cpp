/*
 * Turns server error numbers into errors and back through one shared table: ServerError wraps its
 * text around the row's sentinel, and ServerErrorNumber finds that sentinel again as the cause of
 * the chain.
 */
#include "pkg/db/sqlerr.h"

#include <mysqld_error.h>

#include <array>

namespace sharesrv::db {
namespace {

struct Numbered {
  unsigned code;
  const errors::Error* sentinel;
};

constexpr std::array<Numbered, 3> kNumbered{{
    {ER_DUP_ENTRY, &ErrDuplicateEntry},
    {ER_LOCK_WAIT_TIMEOUT, &ErrLockWaitTimeout},
    {ER_LOCK_DEADLOCK, &ErrDeadlock},
}};

static_assert(ER_DUP_ENTRY == 1062 && ER_LOCK_WAIT_TIMEOUT == 1205 && ER_LOCK_DEADLOCK == 1213);

}  // namespace

unsigned ServerErrorNumber(const errors::Error& err) {
  const errors::Error cause = errors::Cause(err);
  for (const Numbered& n : kNumbered) {
    if (cause == *n.sentinel) return n.code;
  }
  return 0;
}

errors::Error ServerError(unsigned code, std::string_view sqlstate, std::string_view message) {
  std::string text = sqlstate.empty() ? fmt::format("Error {}: {}", code, message)
                                      : fmt::format("Error {} ({}): {}", code, sqlstate, message);
  for (const Numbered& n : kNumbered) {
    if (n.code == code) return errors::Wrap(*n.sentinel, std::move(text));
  }
  // A number without a row, say 1146, survives only in the text, so ServerErrorNumber gives 0 for
  // it.
  return errors::New(std::move(text));
}

}  // namespace sharesrv::db
