/*
 * Returns a non-empty environment override unchecked, or else walks the getifaddrs list until an
 * address qualifies.
 */
#include "morvex/util/localip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>

namespace morvex::util {

std::string GetLocalIPv4() {
  if (const char* env = std::getenv(kLocalIPv4Env); env != nullptr && *env != '\0') return env;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address, and the cast below is valid only for AF_INET.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
      out = buf;
      // Leaves the loop rather than the function, so the list is still freed.
      break;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace morvex::util
