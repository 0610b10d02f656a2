#pragma once
// The host's own IPv4 address, used by a server given ":port" to pick the
// address it listens on and announces in the registry.
//
// The environment variable MORVEX_LOCAL_IPV4, when set and not empty, is the
// answer as given (tests, the local stack and benchmarks set it to 127.0.0.1
// so that nothing leaves the loopback interface).

#include <string>

namespace morvex::util {

inline constexpr const char* kLocalIPv4Env = "MORVEX_LOCAL_IPV4";

// MORVEX_LOCAL_IPV4 when set; otherwise the dotted form of the first
// non-loopback IPv4 interface address in the order the system lists them;
// empty when there is none or the lookup fails.
std::string GetLocalIPv4();

}  // namespace morvex::util
