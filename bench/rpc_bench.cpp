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
//   rpc_bench --big-replies[=REQUESTS,REPLY_BYTES]
//       one peer sends REQUESTS small calls (default 300) for replies of
//       REPLY_BYTES (default 1 MiB) in one write and never reads; prints the
//       replies queued, then the resident memory 30 s after it left.
//   rpc_bench --partial-frames[=CONNS,FRAME_BYTES]
//       CONNS peers (default 20) each send a frame of FRAME_BYTES (default
//       16 MiB, the frame limit) but its last byte and stall; prints how far
//       the server grew while they hold, then 30 s after they left.
// Memory figures are this process's: the peers' own memory is taken before
// the idle figure. Linked with the service's allocator settings
// (cmd/sharesrv/jemalloc_conf.cpp) where jemalloc is installed.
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
  // A reply of as many bytes as the argument says.
  errors::Error Fill(const morvex::Context&, const google::protobuf::UInt64Value& arg,
                     BytesValue* reply) {
    reply->set_value(std::string(arg.value(), 'f'));
    return {};
  }
};

errors::Result<std::unique_ptr<morvex::Server>> StartEcho(EchoService* svc,
                                                          const std::string& addr) {
  auto [server, err] = morvex::NewServer("echo");
  if (err) return {nullptr, err};
  if (auto rerr = server->Register(svc, {morvex::Method("Echo", &EchoService::Echo),
                                         morvex::Method("Fill", &EchoService::Fill)}))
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

using Tcp = boost::asio::ip::tcp;

Tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return Tcp::endpoint(boost::asio::ip::make_address(addr.substr(0, colon)),
                       static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
}

// Sends `bytes` on each of `peers` without blocking until all is sent or
// the sockets take nothing for 2 s (at most 60 s in all); bytes sent.
size_t SendAll(std::vector<Tcp::socket>& peers, const std::string& bytes) {
  std::vector<size_t> off(peers.size(), 0);
  auto start = std::chrono::steady_clock::now(), progress = start;
  size_t total = 0;
  while (total < bytes.size() * peers.size() &&
         std::chrono::steady_clock::now() - progress < std::chrono::seconds(2) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    bool moved = false;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (off[i] == bytes.size()) continue;
      boost::system::error_code ec;
      size_t n = peers[i].write_some(
          boost::asio::buffer(bytes.data() + off[i], bytes.size() - off[i]), ec);
      if (n > 0) {
        moved = true;
        off[i] += n;
        total += n;
      }
    }
    if (moved) {
      progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return total;
}

void WaitGone(const morvex::Server& server, int settle_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Load().connections > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  PrintLoad("peers gone", server);
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  PrintLoad(("peers gone + " + std::to_string(settle_s) + " s").c_str(), server);
}

std::string Frame(const std::string& method, const std::string& body) {
  morvex::Message req;
  req.header.Type = morvex::MessageTypeRequest;
  req.header.Service = "echo";
  req.header.Method = method;
  req.Data = body;
  std::string frame;
  if (auto err = morvex::tcp::AppendFrame(req, frame)) {
    std::cerr << "rpc_bench: " << err.Text() << "\n";
    std::exit(1);
  }
  return frame;
}

// One peer sends `requests` calls for replies of `reply` bytes in one write
// and never reads.
int BigReplies(size_t requests, size_t reply) {
  EchoService svc;
  auto [server, err] = StartEcho(&svc, "127.0.0.1:0");
  if (err) {
    std::cerr << "rpc_bench: " << err.Text() << "\n";
    return 1;
  }
  google::protobuf::UInt64Value arg;
  arg.set_value(reply);
  std::string one = Frame("Fill", arg.SerializeAsString()), all;
  for (size_t i = 0; i < requests; ++i) all += one;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  PrintLoad("idle", *server);
  {
    boost::asio::io_context io;
    std::vector<Tcp::socket> peers;
    peers.emplace_back(io);
    peers.back().connect(Endpoint(server->Addr()));
    peers.back().non_blocking(true);
    size_t sent = SendAll(peers, all);
    std::printf("peer sent %zu of %zu requests for %zu-byte replies in one write\n",
                sent / one.size(), requests, reply);
    // Settled: the calls started have queued their replies.
    for (int i = 0; i < 200 && server->Load().tasks > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PrintLoad("peer never reads", *server);
    auto l = server->Load();
    std::printf("replies queued %.2f MiB = bound 4 MiB + %.2f replies (calls started %llu)\n",
                l.queued_reply_bytes / 1048576.0,
                (static_cast<double>(l.queued_reply_bytes) - (4 << 20)) / reply,
                static_cast<unsigned long long>(l.requests_read));
  }
  WaitGone(*server, 30);
  (void)server->Close();
  return 0;
}

// `conns` peers each send a frame of `bytes` but its last byte and stall.
int PartialFrames(size_t conns, size_t bytes) {
  EchoService svc;
  auto [server, err] = StartEcho(&svc, "127.0.0.1:0");
  if (err) {
    std::cerr << "rpc_bench: " << err.Text() << "\n";
    return 1;
  }
  BytesValue arg;
  arg.set_value(std::string(bytes - 64, 'p'));
  std::string frame = Frame("Echo", arg.SerializeAsString());
  frame.pop_back();  // never sent: the frame is never whole
  std::this_thread::sleep_for(std::chrono::seconds(2));
  PrintLoad("idle", *server);
  double idle = RssMiB();
  auto* budget = morvex::socket::FrameBudget::Process();
  {
    boost::asio::io_context io;
    std::vector<Tcp::socket> peers;
    for (size_t i = 0; i < conns; ++i) {
      peers.emplace_back(io);
      peers.back().connect(Endpoint(server->Addr()));
      peers.back().non_blocking(true);
    }
    size_t sent = SendAll(peers, frame);
    std::printf("%zu peers sent %.1f MiB of %zu-byte frames but the last byte\n", conns,
                sent / 1048576.0, frame.size() + 1);
    PrintLoad("peers hold partial frames", *server);
    std::printf("grew %.1f MiB over idle; frame budget %zu MiB, used %.1f MiB, %zu waiting\n",
                RssMiB() - idle, budget->Capacity() >> 20, budget->Used() / 1048576.0,
                budget->Waiting());
  }
  WaitGone(*server, 30);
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
    if (a == "--big-replies") return BigReplies(300, 1 << 20);
    if (a == "--partial-frames") return PartialFrames(20, morvex::tcp::kMaxFrameLength);
    size_t x = 0, y = 0;
    if (a.starts_with("--big-replies=") && std::sscanf(a.c_str() + 14, "%zu,%zu", &x, &y) == 2)
      return BigReplies(x, y);
    if (a.starts_with("--partial-frames=") &&
        std::sscanf(a.c_str() + 17, "%zu,%zu", &x, &y) == 2 && y > 64 &&
        y <= morvex::tcp::kMaxFrameLength)
      return PartialFrames(x, y);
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
