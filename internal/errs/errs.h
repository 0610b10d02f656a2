#pragma once
// The service's catalogue of named errors. Each value is a distinct sentinel
// recognised by identity, never by its text; the catalogue maps it to a
// numeric code for replies.
//
// Success (code 0, "ok") is a catalogue value like the others, so it is a
// non-empty error: `if (err)` is true for it and `err.IsNil()` false. Return
// no error (`errors::Error{}`) for success; compare with `== errs::Success`
// only where a caller hands that value on as a reply code.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::errs {

namespace detail {
#define X(name, code, message) inline constexpr errors::Node k##name{message};
#include "internal/errs/catalogue.inc"
#undef X
}  // namespace detail

#define X(name, code, message) inline constinit const errors::Error name{&detail::k##name};
#include "internal/errs/catalogue.inc"
#undef X

struct Entry {
  std::string_view name;
  int32_t code;
  const errors::Error* value;
};

// The whole catalogue in the order its values are made.
std::span<const Entry> Catalogue();

// The text of an error for a reply: "ok" for no error, else the full chain.
std::string Error(const errors::Error& err);

// The code of an error: 0 for none, the catalogue code of a catalogue value,
// else Unknown's code. It does not unwrap: a wrapped value is not found.
int32_t ErrCode(const errors::Error& err);

}  // namespace sharesrv::errs
