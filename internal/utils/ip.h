#pragma once

#include <string>

namespace sharesrv::utils {

// The dotted form of the host's first non-loopback IPv4 interface address;
// empty when there is none or the addresses cannot be listed.
std::string GetInternalIP();

}  // namespace sharesrv::utils
