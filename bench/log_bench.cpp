// Cost of a log call on the paths that matter in a busy server: dropped by
// the level, dropped by the sampler, encoding a line, written to the log file,
// and the same line through a plain synchronous file sink and through
// spdlog's synchronous file sink for comparison.
//
// A line's cost includes the writer thread's: compare with
// --benchmark_counters_tabular=true and the process CPU of a run, e.g.
//   taskset -c 0,1 build/bench/log_bench --benchmark_filter='File|Spdlog'

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#if defined(SHARESRV_HAVE_SPDLOG)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "pkg/log/encoder.h"
#include "pkg/log/log.h"
#include "pkg/log/testing.h"

namespace sharesrv::log {
namespace {

int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The whole process's CPU per line, the writer thread's included, as the
// counter "proc_cpu_ns": taken by thread 0 from before the loop to after
// the output is synced (threads run the same number of iterations).
class ProcessCpu {
 public:
  explicit ProcessCpu(const benchmark::State& state)
      : start_(state.thread_index() == 0 ? ProcessCpuNs() : 0) {}
  void Report(benchmark::State& state) const {
    if (state.thread_index() != 0 || state.iterations() == 0) return;
    const double lines = static_cast<double>(state.iterations()) * state.threads();
    state.counters["proc_cpu_ns"] = static_cast<double>(ProcessCpuNs() - start_) / lines;
  }

 private:
  int64_t start_;
};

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

// The logger's file mode: every entry encoded and written to a buffered
// rotating file (the real Init path).
void BM_File(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("log_bench_" + std::to_string(getpid()));
  if (state.thread_index() == 0) {
    ResetForTest();
    if (Init((dir / "bench.log").string(), "info")) state.SkipWithError("init failed");
  }
  ProcessCpu cpu(state);
  for (auto _ : state) Infow("[resp] - ShareData", "req_id", 42, "mch", "m1", "cost", 0.0123);
  if (state.thread_index() == 0) {
    ResetForTest();  // written out and synced
    cpu.Report(state);
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_File)->Threads(1)->Threads(4);

// The yardstick for BM_File: a plain synchronous file sink of the common
// kind, writing the same members. Under one lock per entry it takes the
// clock, formats with fmt (the date text kept per second), and hands the
// line to stdio's buffer; no escaping, no rotation.
class PlainFileSink {
 public:
  explicit PlainFileSink(const std::string& path) : f_(std::fopen(path.c_str(), "a")) {}
  ~PlainFileSink() {
    if (f_ != nullptr) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }

  void Log(std::string_view lv, std::string_view msg, const SourceLoc& loc, int64_t req_id,
           std::string_view mch, double cost) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    if (secs != cached_secs_) {
      cached_secs_ = secs;
      std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      localtime_r(&t, &tm);
      date_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    auto frac = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count() / 100;
    buf_.clear();
    fmt::format_to(std::back_inserter(buf_),
                   R"({{"lv":"{}","ts":"{}.{:04}","caller":"{}:{}","msg":"{}","req_id":{},)"
                   R"("mch":"{}","cost":{}}})"
                   "\n",
                   lv, date_, frac, ShortCaller(loc.file_name()), loc.line(), msg, req_id, mch,
                   cost);
    std::fwrite(buf_.data(), 1, buf_.size(), f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
  std::chrono::sys_seconds cached_secs_{};
  std::string date_;
  fmt::memory_buffer buf_;
};

void BM_PlainFileSink(benchmark::State& state) {
  static PlainFileSink* sink = nullptr;
  auto dir = std::filesystem::temp_directory_path() / ("log_bench_" + std::to_string(getpid()));
  if (state.thread_index() == 0) {
    std::filesystem::create_directories(dir);
    sink = new PlainFileSink((dir / "plain.log").string());
    if (!sink->ok()) state.SkipWithError("open failed");
  }
  ProcessCpu cpu(state);
  for (auto _ : state) {
    sink->Log("info", "[resp] - ShareData", SourceLoc::current(), 42, "m1", 0.0123);
  }
  if (state.thread_index() == 0) {
    delete sink;
    cpu.Report(state);
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFileSink)->Threads(1)->Threads(4);

#if defined(SHARESRV_HAVE_SPDLOG)
// spdlog's synchronous, locked file sink (basic_file_sink_mt), with a
// pattern that writes the same members as JSON.
void BM_SpdlogFile(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger;
  auto dir = std::filesystem::temp_directory_path() / ("log_bench_" + std::to_string(getpid()));
  if (state.thread_index() == 0) {
    std::filesystem::create_directories(dir);
    logger = spdlog::basic_logger_mt("bench", (dir / "spdlog.log").string(), /*truncate=*/true);
    logger->set_pattern(R"({"lv":"%l","ts":"%Y-%m-%d %H:%M:%S.%f","caller":"%s:%#",%v})");
    logger->set_level(spdlog::level::info);
  }
  ProcessCpu cpu(state);
  for (auto _ : state) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info,
                R"("msg":"{}","req_id":{},"mch":"{}","cost":{})", "[resp] - ShareData", 42, "m1",
                0.0123);
  }
  if (state.thread_index() == 0) {
    logger->flush();
    spdlog::drop("bench");
    logger.reset();
    cpu.Report(state);
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFile)->Threads(1)->Threads(4);
#endif

}  // namespace
}  // namespace sharesrv::log
