#pragma once
// Opening the TCP connection to the prop service.
//
// AsyncDial resolves and connects on `io` without blocking it and calls
// `done` on `io`'s thread; the whole attempt is bounded by
// DialTimeoutSeconds. Dial waits for AsyncDial (suspending a calling task,
// blocking a plain thread) and must not be called on the thread that runs
// `io`.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "libs/errors/error.h"
#include "plinto/prop/result.h"

namespace plinto::prop {

using Tcp = boost::asio::ip::tcp;

// Errors: "failed to resolve center address: <cause>",
// "failed to dial addr: <ip:port>: <cause>", "failed to set conn params:
// <cause>".
void AsyncDial(boost::asio::io_context& io, const Config& config,
               std::function<void(errors::Error, Tcp::socket)> done);
errors::Result<Tcp::socket> Dial(boost::asio::io_context& io, const Config& config);

// Socket buffers (0: 8 MiB each; each failure returned), then no-delay and
// TCP keep-alive at the system's period, their outcomes ignored. Linger is
// left to the system.
errors::Error SetConn(Tcp::socket& conn, const Config& config);

}  // namespace plinto::prop
