#pragma once
// A blocking HTTP/1.1 client for tests of our HTTP servers on loopback.
// Every call has a time-out; nothing here is for production traffic.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::testkit {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request on a new connection to 127.0.0.1:port.
errors::Result<HttpResponse> HttpDo(int port, HttpRequest req,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A request made from a method, target, headers and body (Content-Length set).
HttpRequest MakeRequest(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = {});

// Sends raw bytes on a new connection and returns everything read until the
// peer closes or `timeout` passes (then what was read so far).
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout);

}  // namespace sharesrv::testkit
