#pragma once
// Host names resolved without blocking a runtime thread, for C client
// libraries (MariaDB's, hiredis) that would otherwise call getaddrinfo on
// the loop's thread when handed a name:
//
//   auto [addrs, err] = task::Resolve("localhost", deadline);
//   for (const std::string& a : addrs) { ... connect to `a`, a numeric address ... }
//
// On a task the lookup runs on Asio's resolver, which does the blocking
// getaddrinfo on a thread of its own: one per event loop that has resolved
// once, started by Asio at the first lookup and kept until the loop ends
// (it is Asio's, so it carries no OutsideThread name). The task suspends
// meanwhile; past `deadline` it goes on and the lookup is cancelled. Off the runtime the calling
// thread resolves itself. A numeric address is returned as it is, with no
// lookup.

#include <string>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/task/task.h"

namespace sharesrv::task {

// What Resolve returns when `deadline` passed before the lookup ended.
extern const errors::Error ErrResolveTimeout;

// The numeric addresses of `host` for TCP, IPv4 and IPv6, in the order the
// system gives them (each once). An error names the host.
errors::Result<std::vector<std::string>> Resolve(const std::string& host,
                                                 Clock::time_point deadline);

}  // namespace sharesrv::task
