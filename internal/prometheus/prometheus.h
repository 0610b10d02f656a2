#pragma once
// The service's Prometheus metrics: HTTP and RPC request counts and
// durations and the task gauge, in a private registry exported on
// "/metric" by Handler().
//
// Init once at start-up, before either server starts; later Init calls do
// nothing, and counting before Init does nothing. Every function is safe
// for concurrent use.
//
//   prometheus::Init("morvex", cfg.name, cfg.runmode, ip);
//   router.GET("/metric", prometheus::Handler());

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/web/context.h"

namespace sharesrv::prometheus {

// The one label value under which paths and methods that match nothing are
// counted, so that outside input cannot grow the label sets.
inline constexpr std::string_view kUnmatchedLabel = "unmatched";

// Only the ASCII letters and digits of `s`, in order.
std::string valid(std::string_view s);

void Init(std::string_view ns, std::string_view subsystem, std::string_view mode,
          std::string_view host);

void IncHTTPTotal(std::string_view code, std::string_view method, std::string_view path);
void ObserveHttpDuration(std::string_view code, std::string_view method, std::string_view path,
                         double v);
void IncRPCTotal(std::string_view method, std::string_view status);
void ObserveRPCDuration(std::string_view method, std::string_view status, double v);

// The `routines` gauge, read at each scrape, is the number of tasks running
// in the process: the live tasks of every task::Runtime plus the threads
// that stay outside the runtime (task::OutsideThread), plus any source
// added here. Servers and clients on the runtime are already counted by
// their tasks and add no source; a source is for work that runs neither as
// a task nor under an OutsideThread guard. Sources live for the process.
void AddRoutineSource(std::function<int64_t()> count);
// What the next scrape shows.
int64_t RoutineCount();

// The handler of "/metric": the text exposition of the private registry,
// gzip-compressed when the client accepts it; counts its own scrapes by
// status code and in flight (these two exist from the first scrape on).
web::HandlerFunc Handler();

}  // namespace sharesrv::prometheus
