// The registry lookup every outbound call makes before it picks an
// instance, on 1 and 8 threads: through the shared slot (CurrentRegistry)
// and through the call path's per-thread reference (ThreadRegistry). The
// registry itself answers from nothing, so only the lookup is measured.
// Figures are lookups per second over all threads (wall time).

#include <benchmark/benchmark.h>

#include <memory>

#include "morvex/registry.h"

namespace {

class EmptyRegistry final : public morvex::Registry {
 public:
  errors::Error Deregister(const morvex::ServiceInfo&) override { return {}; }
  std::vector<morvex::ServiceInfo> GetServices(const std::string&) override { return {}; }
  errors::Error Register(const morvex::ServiceInfo&) override { return {}; }
  void Stop() override {}
};

void Install(const benchmark::State& state) {
  if (state.thread_index() == 0) morvex::RegisterRegistry(std::make_shared<EmptyRegistry>());
}

void BM_SharedSlot(benchmark::State& state) {
  Install(state);
  for (auto _ : state) {
    auto r = morvex::CurrentRegistry();
    benchmark::DoNotOptimize(r.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedSlot)->Threads(1)->Threads(8)->UseRealTime();

void BM_ThreadReference(benchmark::State& state) {
  Install(state);
  for (auto _ : state) {
    morvex::Registry& r = morvex::ThreadRegistry();
    benchmark::DoNotOptimize(&r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadReference)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
