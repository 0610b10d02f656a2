#pragma once
// The host's own IPv4 address, for naming this instance to its peers.

#include <span>
#include <string>

struct sockaddr;

namespace sharesrv::utils {

// The dotted form of the host's first non-loopback interface address that
// has an IPv4 form; empty when there is none or the addresses cannot be
// listed.
std::string GetInternalIP();

// The choice GetInternalIP makes over a given list of interface addresses:
// the first one in order that is IPv4, or IPv6 mapping an IPv4 address
// (::ffff:a.b.c.d), and is not in 127.0.0.0/8, printed dotted. Null entries
// and other families are skipped; empty when nothing qualifies.
std::string ChooseInternalIP(std::span<const sockaddr* const> addrs);

}  // namespace sharesrv::utils
