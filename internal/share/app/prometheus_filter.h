#pragma once
// PrometheusFilter: the RPC server filter that counts and times every
// request frame the server handles, heartbeats included (empty method,
// status "ok"). A reply whose header carries an error text counts as
// "failed". Method names outside `methods` count as
// prometheus::kUnmatchedLabel, so callers cannot grow the label sets.
//
//   srv->AddFilter(std::make_shared<share::PrometheusFilter>(names));

#include <set>
#include <string>

#include "morvex/server.h"

namespace sharesrv::share {

class PrometheusFilter : public morvex::ServerFilter {
 public:
  explicit PrometheusFilter(std::set<std::string, std::less<>> methods) : methods_(std::move(methods)) {}

  morvex::CloseFunc FilterClose(morvex::CloseFunc next) override { return next; }
  morvex::RequestHandlerFunc FilterRequestHandler(morvex::RequestHandlerFunc next) override;
  morvex::ServeFunc FilterServe(morvex::ServeFunc next) override { return next; }

 private:
  std::set<std::string, std::less<>> methods_;
};

// The method names RegisterRPC registers.
std::set<std::string, std::less<>> RPCMethodNames();

}  // namespace sharesrv::share
