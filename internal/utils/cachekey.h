#pragma once
// Cache keys built from several texts that no other list of texts can give.
// Each part is written as its byte length, ':' and its bytes, so "a_b"+"c"
// and "a"+"b_c" stay apart whatever the parts hold, and the key of the first
// parts is a prefix of exactly the keys that start with those parts:
//
//   CacheKey({mch, tag, app, channel})   // one entry
//   CacheKey({mch})                      // prefix of every entry of mch only

#include <initializer_list>
#include <string>
#include <string_view>

namespace sharesrv::utils {

inline std::string CacheKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t n = 0;
  for (auto p : parts) n += p.size() + 12;
  out.reserve(n);
  for (auto p : parts) {
    out += std::to_string(p.size());
    out += ':';
    out += p;
  }
  return out;
}

}  // namespace sharesrv::utils
