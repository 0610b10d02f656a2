// Throughput of the in-process cache as request threads use it: typed reads
// of many keys with a share of writes (the round-robin state and rotation
// records are stored on every use), and reads of one hot load marker.
// Figures are items per second over all threads (wall time).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/cache/cache.h"

namespace sharesrv::cache {
namespace {

struct Record {
  int64_t last = -1, weight = 0;
};

using BenchCache = Cache<const Record, const Marker>;

constexpr int kKeys = 4096;

const std::vector<std::string>& Keys() {
  static const auto* keys = [] {
    auto* k = new std::vector<std::string>;
    for (int i = 0; i < kKeys; ++i)
      k->push_back("m" + std::to_string(i % 97) + "_tag_app_ch" + std::to_string(i));
    return k;
  }();
  return *keys;
}

BenchCache* g_cache = nullptr;

void Fill() {
  delete g_cache;
  g_cache = new BenchCache;
  for (const auto& k : Keys()) {
    g_cache->Set(k, std::make_shared<const Record>(), {"content@weight"});
    g_cache->Set(k, MakeMarker(), {"mch@tag"});
  }
}

// Arg: writes per hundred operations.
void BM_ReadWrite(benchmark::State& state) {
  if (state.thread_index() == 0) Fill();
  const auto& keys = Keys();
  const int writes = static_cast<int>(state.range(0));
  auto value = std::make_shared<const Record>(Record{3, 7});
  // Threads walk the keys from different places with a stride, so they
  // mostly touch different keys, as requests for different merchants do.
  size_t i = static_cast<size_t>(state.thread_index()) * 1031;
  int n = 0;
  for (auto _ : state) {
    const std::string& key = keys[i % kKeys];
    i += 7;
    if (++n == 100) n = 0;
    if (n < writes) {
      g_cache->Set(key, value, {"content@weight"});
    } else {
      auto got = g_cache->Get<const Record>(key, {"content@weight"});
      benchmark::DoNotOptimize(got.first.get());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadWrite)->Arg(0)->Arg(10)->ThreadRange(1, 8)->UseRealTime();

// Every thread reads the one marker of a busy merchant.
void BM_HotKey(benchmark::State& state) {
  if (state.thread_index() == 0) Fill();
  const std::string& key = Keys()[0];
  for (auto _ : state) {
    auto got = g_cache->Get<const Marker>(key, {"mch@tag"});
    benchmark::DoNotOptimize(got.first.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HotKey)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace sharesrv::cache
