// The gRPC twin of rpc_bench: the same closed loop (64 unary calls in
// flight, ~200-byte BytesValue request and reply, fixed duration) against a
// gRPC C++ server on loopback, to compare calls per second and latency.
//
//   grpc_bench --rpc_duration_ms=3000 --rpc_inflight=64
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bench/grpc/echo.grpc.pb.h"

namespace {

using google::protobuf::BytesValue;
using Clock = std::chrono::steady_clock;

int g_duration_ms = 3000;
int g_inflight = 64;

class EchoImpl final : public benchecho::Echo::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const BytesValue* req, BytesValue* reply) override {
    reply->set_value(req->value());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

class Loop {
 public:
  Loop(benchecho::Echo::Stub& stub, Clock::time_point end) : stub_(stub), end_(end) {
    request_.set_value(std::string(200, 'r'));
  }
  void Run(int inflight) {
    for (int i = 0; i < inflight; ++i) Next();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  std::vector<double> latencies_us;
  int64_t failures = 0;

 private:
  struct One {
    grpc::ClientContext ctx;
    BytesValue reply;
    Clock::time_point start;
  };
  void Next() {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto* one = new One;
    one->start = Clock::now();
    stub_.async()->Echo(&one->ctx, &request_, &one->reply, [this, one](grpc::Status st) {
      auto now = Clock::now();
      bool again = now < end_ && st.ok();
      {
        std::lock_guard lock(mu_);
        if (st.ok()) {
          latencies_us.push_back(std::chrono::duration<double, std::micro>(now - one->start).count());
        } else {
          ++failures;
        }
        --running_;
      }
      delete one;
      if (again) {
        Next();
      } else {
        cv_.notify_all();
      }
    });
  }

  benchecho::Echo::Stub& stub_;
  Clock::time_point end_;
  BytesValue request_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

void BM_GrpcEchoClosedLoop(benchmark::State& state) {
  EchoImpl service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    state.SkipWithError("gRPC server did not start");
    return;
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = benchecho::Echo::NewStub(channel);
  for (auto _ : state) {
    Loop loop(*stub, Clock::now() + std::chrono::milliseconds(g_duration_ms));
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
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--rpc_duration_ms=")) {
      g_duration_ms = std::stoi(a.substr(18));
    } else if (a.starts_with("--rpc_inflight=")) {
      g_inflight = std::stoi(a.substr(15));
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchmark::RegisterBenchmark("BM_GrpcEchoClosedLoop", BM_GrpcEchoClosedLoop)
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
