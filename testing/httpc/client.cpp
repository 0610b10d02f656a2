/*
 * Builds requests and runs one exchange per call over a fresh loopback connection, either as
 * parsed HTTP or as raw bytes. Each call owns a private io_context, chains connect, write and read
 * as nested handlers, and blocks in run() until no handler is left. That is why the handlers can
 * capture locals by reference.
 */
#include "testing/httpc/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace sharesrv::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpRequest MakeRequest(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
  HttpRequest req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // insert adds a field and does not replace one, so a Host passed in headers is sent beside the
  // one set above.
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();
  return req;
}

errors::Result<HttpResponse> HttpDo(int port, HttpRequest req, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  beast::error_code ec;
  HttpResponse res;
  // Set once for the whole chain: connect, write and read share this one deadline.
  s.expires_after(timeout);
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                  [&](beast::error_code e) {
                    if (e) {
                      ec = e;
                      return;
                    }
                    http::async_write(s, req, [&](beast::error_code e, size_t) {
                      if (e) {
                        ec = e;
                        return;
                      }
                      static thread_local beast::flat_buffer buf;
                      // The buffer outlives the call on its thread, so bytes left from an earlier
                      // response must go before the next parse.
                      buf.clear();
                      http::async_read(s, buf, res, [&](beast::error_code e, size_t) { ec = e; });
                    });
                  });
  ioc.run();
  if (ec) return {HttpResponse{}, errors::Errorf("http: {}", ec.message())};
  return {std::move(res), {}};
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  std::string out;
  char buf[4096];
  s.expires_after(timeout);
  std::function<void()> read_more = [&] {
    s.async_read_some(asio::buffer(buf), [&](beast::error_code e, size_t n) {
      // Append before looking at the error, which ends the chain on close or time-out and keeps
      // what came earlier.
      out.append(buf, n);
      if (!e) read_more();
    });
  };
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                  [&](beast::error_code e) {
                    if (e) return;
                    asio::async_write(s, asio::buffer(bytes), [&](beast::error_code e, size_t) {
                      if (!e) read_more();
                    });
                  });
  ioc.run();
  return out;
}

}  // namespace sharesrv::testkit
