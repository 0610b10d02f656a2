/*
 * Serves plain-text runtime figures as ordinary GET routes on the group it is given. Each request
 * gathers its figures afresh from the allocator, /proc/self or the waits counters, and no state is
 * kept here. A route copies the group's chain when added, so calling AddPprofRoutes before Use
 * keeps these routes free of middleware.
 */
#include "pkg/web/pprof.h"

#include <malloc.h>

#include <fstream>
#include <sstream>

#include "pkg/waits/request.h"
#include "pkg/waits/waits.h"

namespace sharesrv::web {

namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that can't be opened gives an empty string.
std::string ReadProcFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process's memory: the allocator's own counts and the kernel's view.
std::string MemoryFigures(std::string_view title) {
  // mallinfo2 counts in size_t; the older mallinfo uses int, which wraps on large heaps.
  struct mallinfo2 mi = mallinfo2();
  std::ostringstream os;
  os << "# " << title << "\n"
     << "# allocator (bytes)\n"
     << "arena " << mi.arena << "\n"
     << "mmapped " << mi.hblkhd << "\n"
     << "in_use " << mi.uordblks << "\n"
     << "free " << mi.fordblks << "\n"
     << "releasable " << mi.keepcost << "\n"
     << "# kernel\n";
  std::istringstream status(ReadProcFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // Keeps lines such as VmRSS, RssAnon and Threads, with the kernel's own units.
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads"))
      os << line << "\n";
  }
  return os.str();
}

void NotImplemented(Context& c) {
  c.String(501,
           "not implemented: this process has no sampling profiler or symbol table endpoint\n");
}

}  // namespace

void AddPprofRoutes(RouterGroup& g) {
  g.GET("/debug/pprof/", [](Context& c) {
    c.String(200,
             "/debug/pprof/\n\n"
             "allocs   memory figures of the allocator and the kernel\n"
             "cmdline  the command line of this process\n"
             "heap     memory figures of the allocator and the kernel\n"
             "profile  not available (501)\n"
             "symbol   not available (501)\n"
             "trace    not available (501)\n"
             "waits    time requests spent waiting, by what they waited for\n");
  });
  g.GET("/debug/pprof/heap", [](Context& c) { c.String(200, MemoryFigures("heap")); });
  g.GET("/debug/pprof/allocs", [](Context& c) { c.String(200, MemoryFigures("allocs")); });
  g.GET("/debug/pprof/cmdline", [](Context& c) {
    // Arguments separated by NUL bytes, as the kernel keeps them.
    std::string cmd = ReadProcFile("/proc/self/cmdline");
    // The last argument ends in NUL too, so "a\0b\0" is sent as "a\0b"; the separators inside
    // stay.
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    c.String(200, cmd);
  });
  g.GET("/debug/pprof/profile", NotImplemented);
  g.GET("/debug/pprof/symbol", NotImplemented);
  g.GET("/debug/pprof/trace", NotImplemented);
  // By the bucket rule in the text, bucket 79 holds up to 2^(80/8) = 1024 us.
  g.GET("/debug/pprof/waits", [](Context& c) {
    c.String(200,
             "# since start: what count total_ms mean_us\n"
             "# queue: an HTTP request waiting for a slot under the server's cap, then for its\n"
             "# task to start; mysql, redis: a statement or command with its wait for a pooled\n"
             "# connection; kafka: a send until acknowledged; rpc: a synchronous outbound call\n"
             "# until its reply\n" +
                 waits::Report() +
                 "# per request by RPC method (pkg/waits/request.h): request class figure count\n"
                 "# bucket:n ..., bucket b holding up to 2^((b+1)/8) us\n" +
                 waits::RequestReport());
  });
}

}  // namespace sharesrv::web
