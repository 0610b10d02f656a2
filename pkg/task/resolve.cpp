/*
 * Turns a host into numeric address strings by one of three routes: a numeric host is handed
 * straight back, a plain thread blocks in getaddrinfo, and a task suspends on an Asio lookup until
 * it completes or the deadline passes. Both lookups drop duplicates and treat an empty list as an
 * error.
 */
#include "pkg/task/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "pkg/task/completion.h"

namespace sharesrv::task {

// Both objects are constant-initialized, so the error is ready before any dynamic initializer
// runs.
inline constexpr errors::Node kResolveTimeout{"timed out resolving"};
constinit const errors::Error ErrResolveTimeout{&kResolveTimeout};

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

bool IsNumeric(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The linear search keeps the system's order, which a sorted set would lose: b, a, b gives b, a.
void AddOnce(std::vector<std::string>& out, std::string addr) {
  if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
}

errors::Result<std::vector<std::string>> ResolveHere(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return {{}, errors::Errorf("resolve {}: {}", host, gai_strerror(rc))};
  }
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    const void* a =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) &&
        inet_ntop(p->ai_family, a, text, sizeof text) != nullptr) {
      AddOnce(out, text);
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return {{}, errors::Errorf("resolve {}: no address", host)};
  return {std::move(out), {}};
}

}  // namespace

errors::Result<std::vector<std::string>> Resolve(const std::string& host,
                                                 Clock::time_point deadline) {
  // Checked before the deadline plays a part: "::1" with a deadline already past still succeeds.
  if (IsNumeric(host)) return {{host}, {}};
  Runtime* rt = Runtime::Current();
  // This route does not use the deadline; it takes as long as getaddrinfo does.
  if (rt == nullptr) return ResolveHere(host);
  // Shared with the handler: the lookup may end after the task gave up.
  auto resolver = std::make_shared<Tcp::resolver>(rt->Io());
  Completion<boost::system::error_code, Tcp::resolver::results_type> done;
  resolver->async_resolve(host, "", done.Handler());
  auto r = done.WaitUntil(deadline);
  // An empty result means the deadline came first; wrapping ErrResolveTimeout sets this apart from
  // a lookup that failed.
  if (!r) {
    resolver->cancel();
    return {{}, errors::Wrapf(ErrResolveTimeout, "resolve {}", host)};
  }
  auto& [ec, results] = *r;
  if (ec) return {{}, errors::Errorf("resolve {}: {}", host, ec.message())};
  std::vector<std::string> out;
  for (const auto& e : results) AddOnce(out, e.endpoint().address().to_string());
  if (out.empty()) return {{}, errors::Errorf("resolve {}: no address", host)};
  return {std::move(out), {}};
}

}  // namespace sharesrv::task
