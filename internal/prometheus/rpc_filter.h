#pragma once
// PrometheusFilter: the RPC server filter that counts and times every
// request frame the server hands to its handler (heartbeats included, with
// their empty method): status "failed" when the reply carries an error
// text, else "ok".
//
//   srv->AddFilter(std::make_shared<share::PrometheusFilter>(std::vector<std::string>{"ShareData",
//   ...}));
//
// Methods outside the registered list count under
// prometheus::kUnmatchedLabel, so callers cannot grow the label sets.

#include <set>
#include <string>
#include <vector>

#include "morvex/server.h"

namespace sharesrv::share {

class PrometheusFilter final : public morvex::ServerFilter {
 public:
  // `methods`: the method names the server registers.
  explicit PrometheusFilter(std::vector<std::string> methods);

  morvex::CloseFunc FilterClose(morvex::CloseFunc next) override { return next; }
  morvex::RequestHandlerFunc FilterRequestHandler(morvex::RequestHandlerFunc next) override;
  morvex::ServeFunc FilterServe(morvex::ServeFunc next) override { return next; }

 private:
  std::set<std::string, std::less<>> methods_;
};

}  // namespace sharesrv::share
