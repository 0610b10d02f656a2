/*
 * Holds one request and builds its reply in memory. Handlers read the request and set status,
 * headers and body in fields that TakeResponse turns into a message at the end. `committed_`
 * freezes the status only: headers can still change and body text can still be appended. Next and
 * Abort steer the handler chain through `index_` and `aborted_`, which nested calls share.
 */
#include "pkg/web/context.h"

#include <strings.h>
#include <boost/beast/http/field.hpp>

#include "pkg/web/url.h"

namespace sharesrv::web {

namespace http = boost::beast::http;

Context::Context(Request req, Peer peer, std::string path, std::string raw_query)
    : req_(std::move(req)),
      peer_(Unmap(peer)),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)) {
  headers_.reserve(8);  // a reply sets a handful: one allocation, not a growth each
}

Peer Context::Unmap(Peer p) {
  auto a = p.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return Peer(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), p.port());
  }
  return p;
}

std::string_view Context::Method() const {
  auto m = req_.method_string();
  return {m.data(), m.size()};
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Context::Header(std::string_view name) const {
  auto it = req_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

// Parsed on first use and kept, so later calls return the same list.
const std::vector<std::pair<std::string, std::string>>& Context::QueryPairs() {
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

std::vector<std::string> Context::QueryValues(std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryPairs()) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Context::Query(std::string_view key) {
  for (const auto& [k, v] : QueryPairs()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Context::PostFormValues(std::string_view key) {
  if (!form_) {
    // Set before the checks, so a body that is not a form is remembered as an empty list and not
    // examined again.
    form_.emplace();
    auto m = req_.method();
    std::string_view ct = Header("Content-Type");
    // Drops parameters such as "; charset=utf-8"; without a ';' find gives npos and the whole
    // value stays.
    ct = ct.substr(0, ct.find(';'));
    while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
    // The media type is 33 characters long. The length is compared first because `ct` is a view
    // without a terminating zero, and a longer type with the same start must not pass.
    if ((m == http::verb::post || m == http::verb::put || m == http::verb::patch) &&
        ct.size() == 33 && strncasecmp(ct.data(), "application/x-www-form-urlencoded", 33) == 0) {
      *form_ = ParseQuery(req_.body());
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : *form_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Context::PostForm(std::string_view key) {
  auto all = PostFormValues(key);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string Context::RemoteAddr() const {
  const auto a = peer_.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(peer_.port());
  return a.to_string() + ":" + std::to_string(peer_.port());
}

std::string Context::ClientIP() const {
  return peer_.address().to_string();
}

// The running handler is at `index_` - 1, and nested calls move the same index, so no handler runs
// twice. With handlers A and B where A calls Next: 1 runs A, 2 runs B inside A's call, 3 ends the
// inner loop, and once A returns 4 ends the outer one.
void Context::Next() {
  ++index_;
  while (chain_ != nullptr && index_ <= chain_->size() && !aborted_) {
    (*chain_)[index_ - 1](*this);
    ++index_;
  }
}

void Context::Abort() {
  aborted_ = true;
}

void Context::AbortWithStatus(int code) {
  // Must precede setting `committed_`, after which Status does nothing.
  Status(code);
  committed_ = true;
  Abort();
}

bool Context::IsAborted() const {
  return aborted_;
}

void Context::Status(int code) {
  if (!committed_) status_ = code;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers_) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// Data(200, t, "a") followed by Data(500, t, "b") gives status 200 and body "ab". A Content-Type
// set earlier wins over `content_type`.
void Context::Data(int code, std::string_view content_type, std::string_view body) {
  Status(code);
  committed_ = true;
  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", content_type);
  body_.append(body);
}

void Context::Redirect(int code, std::string_view location) {
  SetHeader("Location", location);
  Status(code);
  committed_ = true;
}

errors::Error Context::BindJSON(const Binder& bind) {
  return bind(req_.body());
}

errors::Error Context::MustBindJSON(const Binder& bind) {
  auto err = bind(req_.body());
  if (err) AbortWithStatus(400);
  return err;
}

// Moves the body out, so this must be the last use of the reply.
Response Context::TakeResponse() {
  Response res{static_cast<http::status>(status_), req_.version()};
  for (auto& [k, v] : headers_) res.set(k, v);
  res.body() = std::move(body_);
  return res;
}

}  // namespace sharesrv::web
