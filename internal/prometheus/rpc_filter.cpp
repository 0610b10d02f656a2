/*
 * Wraps an RPC handler so that each call that returns is counted and timed under its method and
 * outcome.
 */
#include "internal/prometheus/rpc_filter.h"

#include <chrono>

#include "internal/prometheus/prometheus.h"

namespace sharesrv::share {

PrometheusFilter::PrometheusFilter(std::vector<std::string> methods)
    : methods_(methods.begin(), methods.end()) {}

morvex::RequestHandlerFunc PrometheusFilter::FilterRequestHandler(morvex::RequestHandlerFunc next) {
  // The closure keeps a plain `this`, so the filter must outlive the handler it returns.
  return [this, next = std::move(next)](morvex::Context& ctx, morvex::Message& req,
                                        morvex::Message& resp, morvex::Transporter& tr) {
    auto start = std::chrono::steady_clock::now();
    // Read before the handler runs: it may reuse the request frame.
    std::string method = req.header.Method;
    next(ctx, req, resp, tr);
    std::string_view status = resp.header.Error.empty() ? "ok" : "failed";
    std::string_view label = method;
    // An unlisted "Nope" is counted as "unmatched", while the empty method of a heartbeat keeps
    // its own empty label.
    if (!method.empty() && !methods_.contains(method)) label = prometheus::kUnmatchedLabel;
    prometheus::IncRPCTotal(label, status);
    prometheus::ObserveRPCDuration(
        label, status,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace sharesrv::share
