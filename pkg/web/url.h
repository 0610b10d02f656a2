#pragma once
// Percent-decoding of request paths and query/form texts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sharesrv::web {

// Decodes %XX escapes; with `plus_is_space` a '+' becomes a blank (query and
// form texts). None for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Splits "a=1&b=2&a=3" into decoded pairs in order. Pairs that do not decode
// (or hold a ';', which is no separator) are skipped; a key without '=' has
// an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

}  // namespace sharesrv::web
