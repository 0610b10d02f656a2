/*
 * Times the rest of the chain around Next, then turns the finished response into a count, a
 * duration and, past the bound, a warning. An exception ends here after being logged, so the
 * response keeps whatever the handler had already written. Unrouted paths and unknown methods
 * share one label, which keeps made-up ones from adding series.
 */
#include <array>

#include "internal/middleware/middleware.h"
#include "internal/prometheus/prometheus.h"
#include "pkg/log/log.h"
#include "pkg/log/stack.h"

namespace sharesrv::middleware {

namespace {

constexpr std::string_view kCountedPrefix = "/share/v2";

// The match is exact, so "get" counts as unmatched just as "BREW" does.
std::string_view MethodLabel(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE"};
  for (auto k : kKnown) {
    if (m == k) return k;
  }
  return prometheus::kUnmatchedLabel;
}

}  // namespace

web::HandlerFunc PrometheusMiddleware(std::chrono::milliseconds slow) {
  return [slow](web::Context& c) {
    auto start = std::chrono::steady_clock::now();
    try {
      c.Next();
    } catch (const std::exception& e) {
      log::Errorw("panic ", "mch_id", c.Header("X-MCH-ID"), "req_id", c.Header("X-REQ-ID"), "stack",
                  std::string(e.what()) + "\n" + log::CaptureStack());
      return;
    } catch (...) {
      log::Errorw("panic ", "mch_id", c.Header("X-MCH-ID"), "req_id", c.Header("X-REQ-ID"), "stack",
                  log::CaptureStack());
      return;
    }
    // Leaves before the slow check as well: a slow request outside the prefix is not warned about.
    if (!c.Path().starts_with(kCountedPrefix)) return;
    std::string code = std::to_string(c.StatusCode());
    std::string_view method = MethodLabel(c.Method());
    // An empty FullPath means that no route matched.
    std::string_view handler =
        c.FullPath().empty() ? prometheus::kUnmatchedLabel : std::string_view(c.Path());
    prometheus::IncHTTPTotal(code, method, handler);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > slow) {
      log::Warnw("request slow", "url", c.Path(), "req_id", c.Header("X-REQ-ID"), "span(ms) ",
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    prometheus::ObserveHttpDuration(code, method, handler,
                                    std::chrono::duration<double>(elapsed).count());
  };
}

}  // namespace sharesrv::middleware
