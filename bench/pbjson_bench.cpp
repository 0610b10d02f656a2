// Binding JSON into a message with a map field: the cost per key must not
// grow with the entries already bound.

#include <benchmark/benchmark.h>

#include <string>

#include "api/pb/api.pb.h"
#include "pkg/pbjson/json.h"

namespace {

std::string MapBody(int entries) {
  std::string body = R"({"data":{)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    body += "\"friend-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return body + "}}";
}

void BM_BindMap(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string body = MapBody(entries);
  for (auto _ : state) {
    pb::UserFriend msg;
    auto err = sharesrv::pbjson::Unmarshal(body, msg);
    if (err || msg.data_size() != entries) state.SkipWithError("binding failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_BindMap)->Arg(100)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
