#pragma once
// The host the API document names for "Try it out": the address the HTTP
// server listens on when it is bound to one (SHARESRV_HTTP_LISTEN_ADDR, e.g.
// 127.0.0.1 on the local stack, where the internal address is not served),
// else the host's internal address.

#include <cstdint>
#include <string>
#include <string_view>

namespace sharesrv::share {

// "host:port" for the document. `listen_addr` empty, unspecified (0.0.0.0,
// ::) or not an address: `internal_ip`; an IPv6 address is put in brackets.
std::string DocumentHost(std::string_view listen_addr, const std::string& internal_ip,
                         int64_t port);

}  // namespace sharesrv::share
