#include "internal/utils/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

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
      std::memcpy(&out, a6->s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string GetInternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string ip;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    in_addr a{};
    if (!AsIPv4(it->ifa_addr, a)) continue;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;  // loopback 127.0.0.0/8
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf)) {
      ip = buf;
      break;
    }
  }
  freeifaddrs(list);
  return ip;
}

}  // namespace sharesrv::utils
