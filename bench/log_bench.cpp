// Cost of a log call on the paths that matter in a busy server: dropped by
// the level, dropped by the sampler, encoding a line, written to the log file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/log/encoder.h"
#include "pkg/log/log.h"
#include "pkg/log/testing.h"

namespace sharesrv::log {
namespace {

void BM_BelowLevel(benchmark::State& state) {
  if (state.thread_index() == 0) ResetForTest();
  for (auto _ : state) Debugw("not written", "req_id", 42, "mch", "m1");
}
BENCHMARK(BM_BelowLevel);

// One message over and over: all but one in a hundred entries are sampled out.
void BM_StdoutSampled(benchmark::State& state) {
  if (state.thread_index() == 0) {
    ResetForTest();
    SetStdoutForTest([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  }
  for (auto _ : state) Infow("[req] - ShareData", "req_id", 42, "mch", "m1");
  if (state.thread_index() == 0) SetStdoutForTest(nullptr);
}
BENCHMARK(BM_StdoutSampled)->Threads(1)->Threads(8);

// Building one line with a few typical pairs.
void BM_Encode(benchmark::State& state) {
  std::string fields, line;
  auto ts = time::Now();
  auto loc = SourceLoc::current();
  for (auto _ : state) {
    fields.clear();
    line.clear();
    detail::AppendPairs(fields, "req_id", 42, "mch", "m1", "cost", 0.0123, "ok", true);
    EncodeEntry(line, Level::Info, ts, loc, "[resp] - ShareData", fields, {});
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_Encode);

void BM_File(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("log_bench_" + std::to_string(getpid()));
  if (state.thread_index() == 0) {
    ResetForTest();
    if (Init((dir / "bench.log").string(), "info")) state.SkipWithError("init failed");
  }
  for (auto _ : state) Infow("[resp] - ShareData", "req_id", 42, "mch", "m1", "cost", 0.0123);
  if (state.thread_index() == 0) {
    ResetForTest();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_File)->Threads(1)->Threads(4);

}  // namespace
}  // namespace sharesrv::log
