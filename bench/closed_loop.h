#pragma once
// The closed loop shared by the RPC benchmarks: N calls in flight for a
// fixed time, each completion starting the next call, with calls per second
// and the 50th/99th percentile latency as benchmark counters.
//
//   benchloop::Loop loop(std::chrono::milliseconds(3000));
//   loop.Run(64, [&](benchloop::Loop::Done done) { StartCall(..., [done](bool ok) { done(ok); });
//   }); benchloop::Report(state, loop);
//
// Flags taken out of argv by TakeFlags: --rpc_duration_ms=N (default 3000)
// and --rpc_inflight=N (default 64).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace benchloop {

using Clock = std::chrono::steady_clock;

struct Flags {
  int duration_ms = 3000;
  int inflight = 64;
};

// Removes the loop's flags from argv and returns them.
inline Flags TakeFlags(int& argc, char** argv) {
  Flags f;
  int out = 0;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--rpc_duration_ms=")) {
      f.duration_ms = std::stoi(a.substr(18));
    } else if (a.starts_with("--rpc_inflight=")) {
      f.inflight = std::stoi(a.substr(15));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return f;
}

class Loop {
 public:
  // Called once per call with its outcome; may run on any thread.
  using Done = std::function<void(bool ok)>;
  // Starts one call that reports through `done`.
  using Start = std::function<void(Done done)>;

  explicit Loop(std::chrono::milliseconds duration) : duration_(duration) {}

  void Run(int inflight, Start start) {
    start_ = std::move(start);
    begin_ = Clock::now();
    end_ = begin_ + duration_;
    for (int i = 0; i < inflight; ++i) Next();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    seconds_ = std::chrono::duration<double>(Clock::now() - begin_).count();
  }

  std::vector<double> latencies_us;  // after Run
  int64_t failures = 0;              // after Run
  double seconds_ = 0;               // after Run

 private:
  void Next() {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto t0 = Clock::now();
    start_([this, t0](bool ok) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        if (ok) {
          latencies_us.push_back(std::chrono::duration<double, std::micro>(now - t0).count());
        } else {
          ++failures;
        }
        --running_;
      }
      if (ok && now < end_) {
        Next();
      } else {
        cv_.notify_all();
      }
    });
  }

  std::chrono::milliseconds duration_;
  Start start_;
  Clock::time_point begin_, end_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

inline void Report(benchmark::State& state, Loop& loop) {
  auto& lat = loop.latencies_us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))];
  };
  state.counters["calls/s"] = static_cast<double>(lat.size()) / loop.seconds_;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["failures"] = static_cast<double>(loop.failures);
}

// Registers `fn` as one run of `flags.inflight` calls and runs the
// benchmarks named on the command line.
inline int Main(int argc, char** argv, const char* name, void (*fn)(benchmark::State&),
                const Flags& flags) {
  benchmark::RegisterBenchmark(name, fn)
      ->Arg(flags.inflight)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchloop
