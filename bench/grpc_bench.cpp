// The gRPC twin of rpc_bench: the same closed loop (64 unary calls in
// flight, ~200-byte BytesValue request and reply, fixed duration) against a
// gRPC C++ server on loopback, to compare calls per second and latency.
//
//   grpc_bench --rpc_duration_ms=3000 --rpc_inflight=64
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/grpc/echo.grpc.pb.h"

namespace {

using google::protobuf::BytesValue;

benchloop::Flags g_flags;

class EchoImpl final : public benchecho::Echo::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const BytesValue* req,
                                 BytesValue* reply) override {
    reply->set_value(req->value());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// One call in flight: its context and reply live until it completes.
struct OneCall {
  grpc::ClientContext ctx;
  BytesValue reply;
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
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = benchecho::Echo::NewStub(channel);
  BytesValue request;
  request.set_value(std::string(200, 'r'));
  for (auto _ : state) {
    benchloop::Loop loop(std::chrono::milliseconds(g_flags.duration_ms));
    loop.Run(static_cast<int>(state.range(0)), [&](benchloop::Loop::Done done) {
      auto* one = new OneCall;
      stub->async()->Echo(&one->ctx, &request, &one->reply, [one, done](grpc::Status st) {
        delete one;
        done(st.ok());
      });
    });
    benchloop::Report(state, loop);
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  g_flags = benchloop::TakeFlags(argc, argv);
  return benchloop::Main(argc, argv, "BM_GrpcEchoClosedLoop", BM_GrpcEchoClosedLoop, g_flags);
}
