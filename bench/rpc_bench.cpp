// RPC round trips over loopback: a server with an echo method and a
// closed-loop client keeping 64 calls in flight for a fixed time, with
// ~200-byte protobuf requests and replies. Reports calls per second and the
// 50th/99th percentile latency.
//
//   rpc_bench                                  # server and client in one run
//   rpc_bench --rpc_duration_ms=5000 --rpc_inflight=64
//   rpc_bench --serve=127.0.0.1:9400           # only the server (service "echo",
//                                              # method "Echo", BytesValue in and out)
//                                              # until SIGINT/SIGTERM
#include <benchmark/benchmark.h>
#include <google/protobuf/wrappers.pb.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "morvex/client.h"
#include "morvex/registry.h"
#include "morvex/server.h"

namespace {

using google::protobuf::BytesValue;
using Clock = std::chrono::steady_clock;

int g_duration_ms = 3000;
int g_inflight = 64;

struct EchoService {
  errors::Error Echo(const morvex::Context&, const BytesValue& arg, BytesValue* reply) {
    reply->set_value(arg.value());
    return {};
  }
};

class OneAddress final : public morvex::Registry {
 public:
  explicit OneAddress(std::string addr) : addr_(std::move(addr)) {}
  errors::Error Deregister(const morvex::ServiceInfo&) override { return {}; }
  std::vector<morvex::ServiceInfo> GetServices(const std::string& name) override {
    return {morvex::ServiceInfo{name + "@" + addr_, name, addr_, {}}};
  }
  errors::Error Register(const morvex::ServiceInfo&) override { return {}; }
  void Stop() override {}

 private:
  std::string addr_;
};

errors::Result<std::unique_ptr<morvex::Server>> StartEcho(EchoService* svc, const std::string& addr) {
  // The echo method never blocks: a small pool wins over a large one here.
  auto [server, err] = morvex::NewServer("echo", {.Workers = 4, .IOThreads = 1});
  if (err) return {nullptr, err};
  if (auto rerr = server->Register(svc, {morvex::Method("Echo", &EchoService::Echo)})) return {nullptr, rerr};
  if (auto serr = server->Start("tcp", addr)) return {nullptr, serr};
  return {std::move(server), errors::Error{}};
}

// A closed loop: every completion starts the next call until the end time.
class Loop {
 public:
  Loop(morvex::Client& client, Clock::time_point end) : client_(client), end_(end) {
    request_.set_value(std::string(200, 'r'));
  }
  void Run(int inflight) {
    for (int i = 0; i < inflight; ++i) Next();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  std::vector<double> latencies_us;  // guarded by mu_ until Run returns
  int64_t failures = 0;

 private:
  void Next() {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto start = Clock::now();
    auto [call, err] = client_.Go(morvex::Background(), "echo.Echo", request_, std::make_shared<BytesValue>(),
                                  [this, start](morvex::Call& c) { Done(start, c.Error()); });
    if (err) Done(start, err);
  }
  void Done(Clock::time_point start, const errors::Error& err) {
    auto now = Clock::now();
    bool again = now < end_ && !err;
    {
      std::lock_guard lock(mu_);
      if (err) {
        ++failures;
      } else {
        latencies_us.push_back(std::chrono::duration<double, std::micro>(now - start).count());
      }
      --running_;
    }
    if (again) {
      Next();
    } else {
      cv_.notify_all();
    }
  }

  morvex::Client& client_;
  Clock::time_point end_;
  BytesValue request_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

void BM_EchoClosedLoop(benchmark::State& state) {
  EchoService svc;
  auto [server, err] = StartEcho(&svc, "127.0.0.1:0");
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  morvex::RegisterRegistry(std::make_shared<OneAddress>(server->Addr()));
  morvex::Client client({.DisableHeartbeat = true});
  for (auto _ : state) {
    Loop loop(client, Clock::now() + std::chrono::milliseconds(g_duration_ms));
    auto start = Clock::now();
    loop.Run(static_cast<int>(state.range(0)));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    auto& lat = loop.latencies_us;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))]; };
    state.counters["calls/s"] = static_cast<double>(lat.size()) / secs;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["failures"] = static_cast<double>(loop.failures);
  }
  client.Close();
  (void)server->Close();
  morvex::RegisterRegistry(nullptr);
}

int ServeOnly(const std::string& addr) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  EchoService svc;
  auto [server, err] = StartEcho(&svc, addr);
  if (err) {
    std::cerr << "rpc_bench: " << err.Text() << "\n";
    return 1;
  }
  std::cout << "serving echo.Echo on " << server->Addr() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return server->Close() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 0);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--serve=")) return ServeOnly(a.substr(8));
    if (a.starts_with("--rpc_duration_ms=")) {
      g_duration_ms = std::stoi(a.substr(18));
    } else if (a.starts_with("--rpc_inflight=")) {
      g_inflight = std::stoi(a.substr(15));
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchmark::RegisterBenchmark("BM_EchoClosedLoop", BM_EchoClosedLoop)
      ->Arg(g_inflight)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
