/*
 * Turns the settings a caller gave into ones the client can use directly: one function fills in
 * defaults, the other takes an address apart. Neither keeps state.
 */
#include "pkg/redis/options.h"

#include <charconv>
#include <thread>

namespace sharesrv::redis {

using namespace std::chrono_literals;

Options Resolve(Options o) {
  if (o.pool_size <= 0) {
    unsigned cpus = std::thread::hardware_concurrency();
    o.pool_size = 10 * static_cast<int>(cpus > 0 ? cpus : 1);
  }
  if (o.dial_timeout <= 0ms) o.dial_timeout = 5s;
  if (o.read_timeout <= 0ms) o.read_timeout = 3s;
  // Must follow the read_timeout line, whose result it builds on: with both unset, 3 s gives 4 s.
  if (o.pool_timeout <= 0ms) o.pool_timeout = o.read_timeout + 1s;
  if (o.health_check <= 0ms) o.health_check = 30s;
  if (o.db < 0) o.db = 0;
  return o;
}

errors::Error SplitAddr(const std::string& addr, std::string& host, int& port) {
  // The last colon splits, so "[::1]:6379" gives host "::1" once the brackets are gone.
  auto colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos) {
    return errors::Errorf("redis: address {:?} lacks a port", addr);
  }
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "localhost";
  std::string_view p(addr);
  p.remove_prefix(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // Digits must reach the end of the text: "6379x" stops early and is refused.
  if (ec != std::errc() || end != p.data() + p.size() || value <= 0 || value > 65535) {
    return errors::Errorf("redis: address {:?} has a bad port", addr);
  }
  port = value;
  return {};
}

}  // namespace sharesrv::redis
