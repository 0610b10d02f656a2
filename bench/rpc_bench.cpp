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
//   rpc_bench --never-read[=REQUESTS,BYTES,CONNS]
//       peers that send requests (default 10,000 of 64 KiB over 1 connection)
//       and never read a reply; prints the server's resident memory while
//       they wait and after they left. Each peer sends until the server's
//       push-back leaves its socket full for 2 s (at most 60 s in all).
#include <benchmark/benchmark.h>
#include <google/protobuf/wrappers.pb.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/one_address.h"
#include "morvex/client.h"
#include "morvex/protocol/tcp/frame.h"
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
  auto [server, err] = morvex::NewServer("echo");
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

// Resident memory of this process in MiB.
double RssMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void PrintLoad(const char* when, const morvex::Server& server) {
  auto l = server.Load();
  std::printf(
      "%-28s rss %7.1f MiB | connections %zu, paused %zu, replies queued %.1f MiB, "
      "requests held %.1f MiB, requests read %llu, pool %.1f MiB\n",
      when, RssMiB(), l.connections, l.paused_readers, l.queued_reply_bytes / 1048576.0,
      l.request_bytes / 1048576.0, static_cast<unsigned long long>(l.requests_read),
      morvex::bufferpool::DefaultPool().KeptBytes() / 1048576.0);
}

// Peers that send `requests` calls of `bytes` each over `conns` connections
// and never read.
int NeverRead(size_t requests, size_t bytes, size_t conns) {
  namespace asio = boost::asio;
  using Tcp = asio::ip::tcp;
  EchoService svc;
  auto [server, err] = StartEcho(&svc, "127.0.0.1:0");
  if (err) {
    std::cerr << "rpc_bench: " << err.Text() << "\n";
    return 1;
  }
  PrintLoad("server started", *server);
  morvex::Message req;
  req.header.Type = morvex::MessageTypeRequest;
  req.header.Service = "echo";
  req.header.Method = "Echo";
  BytesValue arg;
  arg.set_value(std::string(bytes, 'r'));
  req.Data = arg.SerializeAsString();
  std::string frame;
  if (auto ferr = morvex::tcp::AppendFrame(req, frame)) {
    std::cerr << "rpc_bench: " << ferr.Text() << "\n";
    return 1;
  }

  asio::io_context io;
  auto addr = server->Addr();
  auto colon = addr.rfind(':');
  Tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                   static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  std::vector<Tcp::socket> peers;
  std::vector<size_t> sent(conns, 0), offset(conns, 0);
  for (size_t i = 0; i < conns; ++i) {
    peers.emplace_back(io);
    peers.back().connect(ep);
    peers.back().non_blocking(true);
  }
  const size_t per_conn = (requests + conns - 1) / conns;
  auto start = std::chrono::steady_clock::now();
  auto progress = start;
  size_t total = 0;
  while (total < requests &&
         std::chrono::steady_clock::now() - progress < std::chrono::seconds(2) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    bool moved = false;
    for (size_t i = 0; i < conns; ++i) {
      if (sent[i] >= per_conn || total >= requests) continue;
      boost::system::error_code ec;
      size_t n =
          peers[i].write_some(asio::buffer(frame.data() + offset[i], frame.size() - offset[i]), ec);
      if (ec && ec != asio::error::would_block) {
        std::cerr << "rpc_bench: send: " << ec.message() << "\n";
        return 1;
      }
      if (n == 0) continue;
      moved = true;
      offset[i] += n;
      if (offset[i] == frame.size()) {
        offset[i] = 0;
        ++sent[i];
        ++total;
      }
    }
    if (moved) {
      progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::printf("peers sent %zu of %zu requests of %zu bytes over %zu connection(s) in %.1f s\n",
              total, requests, bytes, conns,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  PrintLoad("peers waiting, never read", *server);
  peers.clear();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server->Load().connections > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  PrintLoad("peers gone", *server);
  (void)server->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 0);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--serve=")) return ServeOnly(a.substr(8));
    if (a == "--never-read") return NeverRead(10000, 64 << 10, 1);
    if (a.starts_with("--never-read=")) {
      size_t requests = 0, bytes = 0, conns = 0;
      if (std::sscanf(a.c_str() + 13, "%zu,%zu,%zu", &requests, &bytes, &conns) != 3 ||
          requests == 0 || conns == 0) {
        std::cerr << "rpc_bench: --never-read=REQUESTS,BYTES,CONNS\n";
        return 2;
      }
      return NeverRead(requests, bytes, conns);
    }
  }
  g_flags = benchloop::TakeFlags(argc, argv);
  return benchloop::Main(argc, argv, "BM_EchoClosedLoop", BM_EchoClosedLoop, g_flags);
}
