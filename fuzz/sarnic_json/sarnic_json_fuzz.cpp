// A JSON namespace's content from the configuration centre: parse it and
// decode it into the service's records as a change would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/entity.h"
#include "libs/sarnic/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [doc, err] = sarnic::ParseJSON(in);
  if (err) return 0;
  sarnic::Value all = sarnic::Value::Map();
  all.map.emplace_back("server.yaml", std::move(doc));
  sharesrv::config::EntityConf conf;
  (void)sarnic::Decode(all, "yaml", conf);
  return 0;
}
