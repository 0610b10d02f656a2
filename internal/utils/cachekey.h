#pragma once
// Cache keys built from several texts that no other list of texts can give.
// Each part is written as its byte length, ':' and its bytes, so "a_b"+"c"
// and "a"+"b_c" stay apart whatever the parts hold, and the key of the first
// parts is a prefix of exactly the keys that start with those parts:
//
//   CacheKey({mch, tag, app, channel})   // one entry
//   CacheKey({mch})                      // prefix of every entry of mch only
//   SplitCacheKey(key)                   // the parts back
//   AppendCacheKey(buf, {mch})           // the same bytes, added to buf

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sharesrv::utils {

// Appends the key of `parts` to `out`; a caller making many keys reuses
// one buffer.
inline void AppendCacheKey(std::string& out, std::initializer_list<std::string_view> parts) {
  size_t n = out.size();
  for (auto p : parts) n += p.size() + 12;
  out.reserve(n);
  for (auto p : parts) {
    char len[24];
    auto [end, ec] = std::to_chars(len, len + sizeof len, p.size());
    out.append(len, end);
    out += ':';
    out += p;
  }
}

inline std::string CacheKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  AppendCacheKey(out, parts);
  return out;
}

// The parts of a key made by CacheKey; nothing for text it did not make.
inline std::optional<std::vector<std::string_view>> SplitCacheKey(std::string_view key) {
  std::vector<std::string_view> parts;
  while (!key.empty()) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    size_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + colon, n);
    if (ec != std::errc() || end != key.data() + colon || n > key.size() - colon - 1) {
      return std::nullopt;
    }
    parts.push_back(key.substr(colon + 1, n));
    key.remove_prefix(colon + 1 + n);
  }
  return parts;
}

}  // namespace sharesrv::utils
