#pragma once
// The per-request context of the routing framework: the request as parsed
// (with one percent-decoded, query-free path that routing, middleware and
// metrics all use), the chain of handlers, and the reply being built.
//
// A Context belongs to one request and is used by one thread at a time (the
// worker running the request's handlers); it is not safe for concurrent use.
//
//   void Hello(web::Context& c) {
//     if (c.Header("X-Token").empty()) return c.AbortWithStatus(401);
//     c.JSON(200, R"({"ok":true})");
//   }

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Peer = boost::asio::ip::tcp::endpoint;

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Binds a body text into a caller's record; an error when it does not bind.
using Binder = std::function<errors::Error(std::string_view body)>;

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

class Context {
 public:
  // `path` is the decoded, query-free path; `raw_query` the text after '?'.
  Context(Request req, Peer peer, std::string path, std::string raw_query);

  // ---- request ----
  const Request& Req() const { return req_; }
  std::string_view Method() const;
  // The decoded path without the query, e.g. "/share/v2/limit".
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The pattern of the route that matched ("/swagger/*any"); empty when no
  // route matched.
  const std::string& FullPath() const { return full_path_; }
  // A path parameter (":id" or "*any"); empty when absent.
  std::string_view Param(std::string_view name) const;
  // A request header, names without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  // The whole body (bodies are read completely before handlers run).
  const std::string& Body() const { return req_.body(); }

  // Query values in request order; every value of `key`; the first value.
  const std::vector<std::pair<std::string, std::string>>& QueryPairs();
  std::vector<std::string> QueryValues(std::string_view key);
  std::optional<std::string> Query(std::string_view key);
  // Form values of an "application/x-www-form-urlencoded" body (POST, PUT,
  // PATCH); nothing for other bodies.
  std::vector<std::string> PostFormValues(std::string_view key);
  std::optional<std::string> PostForm(std::string_view key);

  // The TCP peer; IPv4-mapped IPv6 peers are given as IPv4.
  const Peer& RemotePeer() const { return peer_; }
  // "ip:port", IPv6 in brackets.
  std::string RemoteAddr() const;
  // The peer's address. Forwarding headers are not trusted: any client can
  // write them.
  std::string ClientIP() const;
  // Tests of middleware that looks at the peer run requests "from" other
  // addresses without sending from them.
  void SetPeerForTest(Peer p) { peer_ = Unmap(p); }

  // ---- chain ----
  // Runs the remaining handlers; returns when they are done.
  void Next();
  // Stops the chain after the running handler.
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

  // ---- reply ----
  // Sets the status unless one was already sent (then it stays).
  void Status(int code);
  int StatusCode() const { return status_; }
  // Whether a status line was sent (by a write or by AbortWithStatus).
  bool Written() const { return committed_; }
  void SetHeader(std::string_view name, std::string_view value);
  // Appends `body` with the content type; the status is set unless sent.
  void Data(int code, std::string_view content_type, std::string_view body);
  // Writes a JSON text made by the caller in the standard form.
  void JSON(int code, std::string_view json) { Data(code, kContentTypeJSON, json); }
  void String(int code, std::string_view text) { Data(code, kContentTypeText, text); }
  void Redirect(int code, std::string_view location);

  // Binds the body; the error is the caller's to act on.
  errors::Error BindJSON(const Binder& bind);
  // Binds the body; on failure the status 400 is sent at once and the chain
  // is aborted (what the handler writes after follows as the body).
  errors::Error MustBindJSON(const Binder& bind);

  // The reply built so far (the engine finishes it).
  Response TakeResponse();
  const std::string& ResponseBody() const { return body_; }
  std::string_view ResponseHeader(std::string_view name) const;

 private:
  friend class Engine;
  static Peer Unmap(Peer p);

  Request req_;
  Peer peer_;
  std::string path_;
  std::string raw_query_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::optional<std::vector<std::pair<std::string, std::string>>> form_;

  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;  // the next handler to run
  bool aborted_ = false;

  int status_ = 200;
  bool committed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

}  // namespace sharesrv::web
