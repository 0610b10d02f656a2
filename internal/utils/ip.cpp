/*
 * Lists the host's interface addresses and picks one to print in dotted form. Listing is kept
 * apart from choosing, so the choice can run over any list; nothing is cached between calls.
 */
#include "internal/utils/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace sharesrv::utils {
namespace {

// The IPv4 form of an interface address: a plain IPv4 address or an
// IPv4-mapped IPv6 one.
bool AsIPv4(const sockaddr* sa, in_addr& out) {
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      // The last 4 of the 16 bytes hold the IPv4 address, already in network byte order.
      std::memcpy(&out, a6->s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ChooseInternalIP(std::span<const sockaddr* const> addrs) {
  for (const sockaddr* sa : addrs) {
    if (sa == nullptr) continue;
    in_addr a{};
    if (!AsIPv4(sa, a)) continue;
    // ntohl brings the first octet into the top byte, which the shift then isolates.
    if ((ntohl(a.s_addr) >> 24) == 127) continue;  // loopback 127.0.0.0/8
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) return buf;
  }
  return {};
}

std::string GetInternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<const sockaddr*> addrs;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) addrs.push_back(it->ifa_addr);
  std::string ip = ChooseInternalIP(addrs);
  // The gathered pointers point into this list, so it is freed after the choice; the text is a
  // copy.
  freeifaddrs(list);
  return ip;
}

}  // namespace sharesrv::utils
