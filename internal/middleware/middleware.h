#pragma once
// The steps every HTTP request of the service passes before its handler:
// CORS, the address filter of the metrics page (release mode), the
// signature check, and request metrics with slow-request warnings. Each
// function returns one step for the router (web::RouterGroup::Use).
//
// Order (see RunHttp): [IPFilterMiddleware in release] Recovery, MiddleCors,
// SignMiddleware, PrometheusMiddleware, handler.
//
// Steps keep no state of their own; the merchant lookup they are given must
// be safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/web/context.h"

namespace pb {
class MchInfo;
}

namespace sharesrv::middleware {

// The merchant of an id: the record, or null when there is none; an error
// when the lookup failed without any record to fall back to.
using MchLookup =
    std::function<errors::Result<std::shared_ptr<const pb::MchInfo>>(const std::string& mch_id)>;

// Without an X-CROS header: sets the three Access-Control-Allow headers and
// answers OPTIONS with 204 and no body.
web::HandlerFunc MiddleCors();

// "/metric" only from 10.0.0.0/8 (IPv4-mapped IPv6 peers count as their
// IPv4 address); others get 404 with no body.
web::HandlerFunc IPFilterMiddleware();

// Every path but "/metric" needs X-SIGN = GetMD5ToLow(X-MCH-ID + X-OPENID +
// X-REQ-ID + secret). Refusals answer 401 with {401, "unauthorized
// request"}, or {100001, "the merchant not found"} when the merchant is
// unknown, its lookup failed or its secret is empty. The signature and the
// secret are never logged.
web::HandlerFunc SignMiddleware(MchLookup getMch);

// Counts requests under "/share/v2" (status, method, path) and times them,
// warning "request slow" past `slow`; a failure escaping the rest of the
// chain is logged as "panic " and swallowed (then nothing is counted).
// Paths that match no route and unknown methods count as
// prometheus::kUnmatchedLabel.
web::HandlerFunc PrometheusMiddleware(std::chrono::milliseconds slow = std::chrono::seconds(3));

// The MD5 digest of `source` as 32 lower-case hexadecimal digits.
std::string GetMD5ToLow(std::string_view source);

}  // namespace sharesrv::middleware
