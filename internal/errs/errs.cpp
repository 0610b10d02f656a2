/*
 * Builds the table of named errors from the catalogue include and finds an error's code in it by
 * identity.
 */
#include "internal/errs/errs.h"

#include <array>

namespace sharesrv::errs {
namespace {

// Name, code and pointer come from one X line, so they cannot drift apart.
constexpr std::array kCatalogue{
#define X(name, code, message) Entry{#name, code, &name},
#include "internal/errs/catalogue.inc"
#undef X
};

}  // namespace

std::span<const Entry> Catalogue() {
  return kCatalogue;
}

std::string Error(const errors::Error& err) {
  if (!err) return std::string(Success.Message());
  return err.Text();
}

int32_t ErrCode(const errors::Error& err) {
  if (!err) return 0;
  for (const Entry& e : kCatalogue) {
    if (*e.value == err) return e.code;
  }
  return 100000;  // Unknown
}

}  // namespace sharesrv::errs
