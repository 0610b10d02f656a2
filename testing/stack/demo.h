#pragma once
// The demo merchant of the local stack: its rule rows (function points,
// limits, a share content with its relation and access rows, landing
// domains, WeChat app ids, a function award, region names), its merchant
// record for the merchant stand-in, and signed requests against it.
//
// The secret is made per run (DemoSecret) and never built in.

#include <string>

namespace sharesrv::stack {

inline constexpr const char* kDemoMch = "1001";
inline constexpr const char* kDemoOpenID = "10001";  // award grants go to numeric user ids only
inline constexpr const char* kDemoTag = "settle";
inline constexpr const char* kDemoAppID = "7";
inline constexpr const char* kDemoChannel = "c1";
inline constexpr int kDemoRegion = 440305;

// A fresh random secret (32 hexadecimal digits).
std::string DemoSecret();

// SQL statements that fill an empty schema database with the demo merchant.
std::string DemoFixtureSQL();

// The merchant stand-in's fixture: one MchInfo JSON object per line.
std::string DemoMerchantLine(const std::string& secret);

// A request to one route of the HTTP interface.
struct DemoRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // with its query, e.g. "/share/v2/limit?app_type=app&platform=2"
  std::string body;    // JSON, empty for GET
};
DemoRequest LimitRequest();
DemoRequest ShareRequest();
// An ad watched to its end at the demo function point.
DemoRequest ReportRequest();

// `s` quoted for a POSIX shell (inside single quotes every byte is literal).
std::string ShellQuote(const std::string& s);

// The curl command line for `req` against 127.0.0.1:port, with the
// headers X-MCH-ID, X-OPENID, X-REQ-ID and X-SIGN of the demo merchant.
std::string SignedCurl(int port, const DemoRequest& req, const std::string& secret,
                       const std::string& req_id);

// The kcat command that prints the rows of `topic` from the beginning and
// returns at its end (-e); both arguments are plain words, used unquoted.
// The mock brokers speak only message format v2; the consumer negotiates
// versions as the service's producer does (0.10.0.0 as the fallback with
// version requests on).
std::string KcatCommand(const std::string& bootstrap, const std::string& topic);

}  // namespace sharesrv::stack
