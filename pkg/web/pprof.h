#pragma once
// The debug-mode runtime endpoints under "/debug/pprof/": a text index,
// the command line, memory figures (heap, allocs); profile, symbol and
// trace answer 501 (no sampling profiler in this process). Added only in
// debug mode, before any middleware.

#include "pkg/web/engine.h"

namespace sharesrv::web {

// Adds the seven GET routes "/debug/pprof/", "/debug/pprof/heap",
// "/debug/pprof/allocs", "/debug/pprof/cmdline", "/debug/pprof/profile",
// "/debug/pprof/symbol" and "/debug/pprof/trace" to `g`.
void AddPprofRoutes(RouterGroup& g);

}  // namespace sharesrv::web
