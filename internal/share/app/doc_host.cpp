#include "internal/share/app/doc_host.h"

#include <boost/asio/ip/address.hpp>

namespace sharesrv::share {

std::string DocumentHost(std::string_view listen_addr, const std::string& internal_ip,
                         int64_t port) {
  const std::string suffix = ":" + std::to_string(port);
  boost::system::error_code ec;
  // The server reads the variable the same way (make_address); what it
  // cannot bind never names the document's host.
  const auto addr = boost::asio::ip::make_address(std::string(listen_addr), ec);
  if (listen_addr.empty() || ec || addr.is_unspecified()) return internal_ip + suffix;
  if (addr.is_v6()) return "[" + addr.to_string() + "]" + suffix;
  return addr.to_string() + suffix;
}

}  // namespace sharesrv::share
