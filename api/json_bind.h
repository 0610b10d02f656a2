#pragma once
// Binding a JSON body into a plain record, member by member.
//
// Keys match a member by exact name first, else by a name that differs only
// in ASCII letter case; unknown keys are ignored and null leaves a member as
// it was. A value of the wrong kind (a string for a number, a number for a
// string, a fraction or exponent for an integer, a number outside the
// member's range, an object or array for a scalar) leaves that member as it
// was, every other member is still read, and the first such error is
// returned. Malformed JSON returns the reader's error and leaves the record
// untouched. Errors read as those of pbjson::Unmarshal (json::FieldTypeError),
// naming the member by its key: "json: cannot unmarshal string into field
// small of type int32"; a body that is not an object "... into value of type
// record".
// Invalid UTF-8 and escapes of unpaired UTF-16 surrogates inside texts become
// U+FFFD instead of failing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "libs/errors/error.h"

namespace sharesrv::api {

// One member of the record being bound.
struct BindTarget {
  std::string_view key;
  std::variant<std::string*, int32_t*, int64_t*> member;
};

// Binds the JSON value `body` into `targets`. A top-level null binds nothing
// and succeeds; any other value that is not an object fails.
errors::Error BindObject(std::string_view body, std::span<const BindTarget> targets);

}  // namespace sharesrv::api
