#pragma once
// Feature parameters of an award request, carried in URL query form
// ("shake_index=2&date=2024-03-05&ver=2").
//
//   auto [q, err] = ParseAwardQuery(req.Custom);
//   if (err) ... not in query form ...
//   if (q.Has("give")) beans = q.Int64("give");
//
// A parameter is present when it has at least one value; only its first
// value counts; a value that is not a decimal integer counts as 0.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::share {

class AwardQuery {
 public:
  bool Has(std::string_view key) const;
  // The first value, empty when absent.
  std::string First(std::string_view key) const;
  int64_t Int64(std::string_view key) const;

  std::map<std::string, std::vector<std::string>, std::less<>> values;
};

// Reads `text` as a URL query: pairs split at '&', key and value at the
// first '=', '+' as a blank and %XX escapes decoded. A bad escape ("%zz",
// a cut "%4") or a ';' separator makes the text invalid; the pairs that did
// read are still returned beside the error.
errors::Result<AwardQuery> ParseAwardQuery(std::string_view text);

}  // namespace sharesrv::share
