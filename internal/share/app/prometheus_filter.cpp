// The RPC metrics filter.

#include "internal/share/app/prometheus_filter.h"

#include <chrono>

#include "internal/prometheus/prometheus.h"

namespace sharesrv::share {

// Counts and times the call after next returns, since the status depends on the error text it
// leaves in the response header. The lambda holds this, so the filter must outlive the handler.
morvex::RequestHandlerFunc PrometheusFilter::FilterRequestHandler(morvex::RequestHandlerFunc next) {
  return [this, next = std::move(next)](morvex::Context& ctx, morvex::Message& req, morvex::Message& resp,
                                        morvex::Transporter& tr) {
    auto start = std::chrono::steady_clock::now();
    // Read before the handler runs: the request belongs to it afterwards.
    std::string method = req.header.Method;
    next(ctx, req, resp, tr);
    std::string_view status = resp.header.Error.empty() ? "ok" : "failed";
    // An empty method skips the lookup and keeps its empty label, so heartbeats do not mix with
    // unmatched names.
    std::string_view label = method;
    if (!method.empty() && !methods_.contains(method)) label = prometheus::kUnmatchedLabel;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    prometheus::IncRPCTotal(label, status);
    prometheus::ObserveRPCDuration(label, status, secs);
  };
}

// A registered method left out of the set given to the filter is counted as unmatched.
std::set<std::string, std::less<>> RPCMethodNames() {
  return {"DeleteFuncAwards", "Fission",     "FuncAwards", "FuncAwardsInfo", "GetLimit",
          "Report",           "ShareAwards", "ShareData",  "UpdateFuncAwards"};
}

}  // namespace sharesrv::share
