// The configuration centre's fetch reply: decode it, keep its pairs as the
// client does, read the document namespaces out of them, and put its release
// key into the next fetch's URL, which must stay one query value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/sarnic/cache.h"
#include "libs/sarnic/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [result, err] = sarnic::DecodeResult(in);
  if (err) return 0;
  sarnic::NamespaceCache caches;
  auto cache = caches.MustGetCache(result.NamespaceName);
  for (const auto& [k, v] : result.Configurations) cache->Set(k, v);
  (void)caches.Generic();
  (void)caches.ContentError(result.NamespaceName);

  const std::string key = sarnic::ReleaseKeyEscape(result.ReleaseKey);
  for (unsigned char c : key) {
    if (c <= ' ' || c >= 0x7f || c == '#' || c == '&') __builtin_trap();
  }
  sarnic::Conf conf;
  conf.AppID = "share";
  conf.Cluster = "default";
  conf.IP = "127.0.0.1:8080";
  const std::string url = sarnic::ConfigURL(conf, result.NamespaceName, result.ReleaseKey, "");
  if (url.find("&ip=") + 4 != url.size()) __builtin_trap();
  return 0;
}
