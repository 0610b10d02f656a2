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

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/one_address.h"
#include "morvex/client.h"
#include "morvex/registry.h"
#include "morvex/server.h"

namespace {

using google::protobuf::BytesValue;

benchloop::Flags g_flags;

struct EchoService {
  errors::Error Echo(const morvex::Context&, const BytesValue& arg, BytesValue* reply) {
    reply->set_value(arg.value());
    return {};
  }
};

errors::Result<std::unique_ptr<morvex::Server>> StartEcho(EchoService* svc,
                                                          const std::string& addr) {
  // The echo method never blocks: a small pool wins over a large one here.
  auto [server, err] = morvex::NewServer("echo", {.Workers = 4, .IOThreads = 1});
  if (err) return {nullptr, err};
  if (auto rerr = server->Register(svc, {morvex::Method("Echo", &EchoService::Echo)}))
    return {nullptr, rerr};
  if (auto serr = server->Start("tcp", addr)) return {nullptr, serr};
  return {std::move(server), errors::Error{}};
}

void BM_EchoClosedLoop(benchmark::State& state) {
  EchoService svc;
  auto [server, err] = StartEcho(&svc, "127.0.0.1:0");
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  morvex::RegisterRegistry(std::make_shared<benchloop::OneAddress>(server->Addr()));
  morvex::Client client({.DisableHeartbeat = true});
  BytesValue request;
  request.set_value(std::string(200, 'r'));
  for (auto _ : state) {
    benchloop::Loop loop(std::chrono::milliseconds(g_flags.duration_ms));
    loop.Run(static_cast<int>(state.range(0)), [&](benchloop::Loop::Done done) {
      auto [call, err] =
          client.Go(morvex::Background(), "echo.Echo", request, std::make_shared<BytesValue>(),
                    [done](morvex::Call& c) { done(!c.Error()); });
      if (err) done(false);
    });
    benchloop::Report(state, loop);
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
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--serve="))
      return ServeOnly(std::string(argv[i]).substr(8));
  }
  g_flags = benchloop::TakeFlags(argc, argv);
  return benchloop::Main(argc, argv, "BM_EchoClosedLoop", BM_EchoClosedLoop, g_flags);
}
