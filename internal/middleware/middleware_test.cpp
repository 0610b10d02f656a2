/*
 * Sends whole requests through the release-mode chain in memory, without a socket, and compares
 * the response, the log lines and the metrics text. Sign computes a digest, Signed puts it into
 * headers, and Chain::Do builds the request and hands it to the router together with a chosen peer
 * address. The table covers what each step lets through or refuses; the later tests look at what
 * the same chain logs and counts. The last ones check the digest alone.
 */
#include "internal/middleware/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "api/pb/mch.pb.h"
#include "internal/prometheus/prometheus.h"
#include "pkg/log/testing.h"
#include "pkg/web/engine.h"

namespace sharesrv::middleware {
namespace {

using namespace std::chrono_literals;

// Merchants of the stand-in lookup: m1 with a secret, m_empty with none,
// m_err failing, m_throw throwing; anything else unknown.
errors::Result<std::shared_ptr<const pb::MchInfo>> Lookup(const std::string& id) {
  if (id == "m_err") return {nullptr, errors::New("mch service down")};
  if (id == "m_throw") throw std::runtime_error("lookup blew up");
  // Null without an error: refused like a failed lookup, but SignMiddleware logs no warning for
  // it.
  if (id != "m1" && id != "m_empty") return {nullptr, {}};
  auto m = std::make_shared<pb::MchInfo>();
  if (id == "m1") m->set_secret("s3cr3t");
  return {m, {}};
}

// The parts are joined with no separator, so an absent open id signs the same as an empty one.
std::string Sign(const std::string& mch, const std::string& openid, const std::string& req,
                 const std::string& secret) {
  return GetMD5ToLow(mch + openid + req + secret);
}

// The "request slow" bound of the chain below: far above what a stand-in
// handler takes even on a loaded sanitizer run (one took 92 ms there), so
// that only the slow route, which sleeps past it, is logged.
constexpr auto kSlowBound = 1s;

// The service's chain in release mode, over stand-in handlers.
struct Chain {
  // Open to the tests, so that one can add its own route before sending requests.
  web::Engine r;
  Chain() {
    // Comes before MiddleCors, so a 404 from the filter carries no CORS headers.
    r.Use(IPFilterMiddleware());
    // The order decides several results below. Recovery is outside the signature check, so a
    // throwing lookup becomes a 500. The metrics step is inside it, so refused requests are not
    // counted, and a handler's exception is caught there before Recovery could see it.
    r.Use(web::Recovery(), MiddleCors(), SignMiddleware(Lookup), PrometheusMiddleware(kSlowBound));
    r.GET("/metric", [](web::Context& c) { c.String(200, "metrics"); });
    auto g = r.Group("/share/v2");
    g.GET("limit", [](web::Context& c) { c.JSON(200, R"({"status":0,"msg":"ok"})"); });
    g.GET("slow", [](web::Context& c) {
      // The warning needs more than the bound, hence the 30 ms on top.
      std::this_thread::sleep_for(kSlowBound + 30ms);
      c.JSON(200, "{}");
    });
    // Writes its answer before throwing: the metrics step swallows the exception, so the client
    // still gets the 200 and the partial body.
    g.POST("boom", [](web::Context& c) {
      c.JSON(200, R"({"partial":1})");
      throw std::runtime_error("handler failed");
    });
  }
  web::Response Do(std::string method, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers,
                   std::string peer = "127.0.0.1") {
    web::Request req;
    req.method_string(method);
    req.target(target);
    // Beast's notation for HTTP/1.1.
    req.version(11);
    for (auto& [k, v] : headers) req.set(k, v);
    // The filter looks at the address alone, so the port is arbitrary.
    return r.Handle(std::move(req), web::Peer(boost::asio::ip::make_address(peer), 50000));
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// `sign` is sent as given, so that wrong digests can be tried. An empty open id leaves the header
// out altogether instead of sending it empty.
Headers Signed(std::string mch, std::string openid, std::string req, std::string sign) {
  Headers h{{"X-MCH-ID", mch}, {"X-REQ-ID", req}, {"X-SIGN", sign}};
  if (!openid.empty()) h.emplace_back("X-OPENID", openid);
  return h;
}

// Compared byte for byte, so the order of the keys matters. The status in the body is the
// service's own code: an unknown merchant has 100001 there under an HTTP 401.
const std::string kUnauthorized = R"({"status":401,"msg":"unauthorized request"})";
const std::string kNoMerchant = R"({"status":100001,"msg":"the merchant not found"})";

TEST(Middleware, Table) {
  Chain ch;
  // Also used for the unknown and the failing merchant, whose requests are refused before any
  // digest is compared.
  const std::string good = Sign("m1", "o1", "r1", "s3cr3t");
  std::string upper = good;
  // The cast keeps std::toupper within its valid range when char is signed.
  for (auto& ch2 : upper) ch2 = static_cast<char>(std::toupper(static_cast<unsigned char>(ch2)));
  // An empty body with 404 marks the address filter's refusal, while the router's own 404 has a
  // text. "/%6detric" decodes to "/metric", so that case shows the filter working on the decoded
  // path. The 31-digit digest is refused by its length, the upper-case one by its bytes.
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string peer;
    int status;
    std::string body;
    // False where the filter answered first or the request brought X-CROS.
    bool cors;
  } cases[] = {
      {"preflight", "OPTIONS", "/anything", {}, "127.0.0.1", 204, "", true},
      {"preflight with X-CROS meets the signature",
       "OPTIONS",
       "/anything",
       {{"X-CROS", "1"}},
       "127.0.0.1",
       401,
       kUnauthorized,
       false},
      {"metric from outside", "GET", "/metric", {}, "192.168.1.5", 404, "", false},
      {"metric with a query from outside", "GET", "/metric?a=1", {}, "192.168.1.5", 404, "", false},
      {"encoded metric path from outside", "GET", "/%6detric", {}, "192.168.1.5", 404, "", false},
      {"metric from mapped outside", "GET", "/metric", {}, "::ffff:192.168.1.5", 404, "", false},
      {"metric from IPv6", "GET", "/metric", {}, "::1", 404, "", false},
      {"metric from inside", "GET", "/metric", {}, "10.1.2.3", 200, "metrics", true},
      {"metric from mapped inside", "GET", "/metric", {}, "::ffff:10.1.2.3", 200, "metrics", true},
      {"no signature",
       "GET",
       "/share/v2/limit",
       {{"X-MCH-ID", "m1"}},
       "127.0.0.1",
       401,
       kUnauthorized,
       true},
      {"unknown merchant", "GET", "/share/v2/limit", Signed("m9", "o1", "r1", good), "127.0.0.1",
       401, kNoMerchant, true},
      {"empty secret", "GET", "/share/v2/limit",
       Signed("m_empty", "o1", "r1", Sign("m_empty", "o1", "r1", "")), "127.0.0.1", 401,
       kNoMerchant, true},
      {"lookup failed", "GET", "/share/v2/limit", Signed("m_err", "o1", "r1", good), "127.0.0.1",
       401, kNoMerchant, true},
      {"upper-case digest", "GET", "/share/v2/limit", Signed("m1", "o1", "r1", upper), "127.0.0.1",
       401, kUnauthorized, true},
      {"short digest", "GET", "/share/v2/limit", Signed("m1", "o1", "r1", good.substr(0, 31)),
       "127.0.0.1", 401, kUnauthorized, true},
      {"good", "GET", "/share/v2/limit", Signed("m1", "o1", "r1", good), "127.0.0.1", 200,
       R"({"status":0,"msg":"ok"})", true},
      {"no open id", "GET", "/share/v2/limit",
       Signed("m1", "", "r1", Sign("m1", "", "r1", "s3cr3t")), "127.0.0.1", 200,
       R"({"status":0,"msg":"ok"})", true},
      {"separator", "GET", "/share/v2/limit", Signed("m1", "", "r1", GetMD5ToLow("m1|r1|s3cr3t")),
       "127.0.0.1", 401, kUnauthorized, true},
      {"lookup throws", "GET", "/share/v2/limit", Signed("m_throw", "o1", "r1", good), "127.0.0.1",
       500, "", true},
      {"unknown route", "GET", "/share/v2/nope", Signed("m1", "o1", "r1", good), "127.0.0.1", 404,
       "404 page not found", true},
      {"handler throws", "POST", "/share/v2/boom", Signed("m1", "o1", "r1", good), "127.0.0.1", 200,
       R"({"partial":1})", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = ch.Do(tc.method, tc.target, tc.headers, tc.peer);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
    // Compares two truth values, so a header that should be missing fails the case too.
    EXPECT_EQ(res["Access-Control-Allow-Origin"] == "*", tc.cors);
    if (tc.cors) {
      EXPECT_EQ(res["Access-Control-Allow-Headers"],
                "Origin,Content-Length,Content-Type,X-SIGN,X-MCH-ID,X-OPENID,X-REQ-ID");
      EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET,POST,OPTIONS");
    }
    if (tc.status == 401) {
      EXPECT_EQ(res["Content-Type"], "application/json; charset=utf-8");
    }
  }
}

TEST(Middleware, SecretsAndSignaturesNeverLogged) {
  Chain ch;
  log::CaptureForTest cap;
  const std::string good = Sign("m1", "o1", "r1", "s3cr3t");
  // The three requests take different paths: a failed lookup, which is warned about, a wrong
  // signature, and a handler's exception, which is logged with the request's ids.
  ch.Do("GET", "/share/v2/limit", Signed("m_err", "o1", "r1", good));
  ch.Do("GET", "/share/v2/limit", Signed("m1", "o1", "r1", "0123"));
  ch.Do("POST", "/share/v2/boom", Signed("m1", "o1", "r1", good));
  auto lines = cap.Lines();
  // Without any lines the loop below would pass having checked nothing.
  ASSERT_FALSE(lines.empty());
  bool panic = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(l.find(good), std::string::npos) << l;
    EXPECT_EQ(l.find("0123"), std::string::npos) << l;
    if (l.find(R"("msg":"panic ")") != std::string::npos) {
      panic = true;
      // The pattern stops after the exception's text, since the captured stack follows it.
      EXPECT_NE(l.find(R"("mch_id":"m1","req_id":"r1","stack":"handler failed)"), std::string::npos)
          << l;
    }
  }
  EXPECT_TRUE(panic);
}

TEST(Middleware, MetricsCountOnlyTheServiceRoutes) {
  // Comes before the requests; the first two names form the metric's prefix and the others return
  // as label values.
  prometheus::Init("morvex", "mwtest", "test", "127.0.0.1");
  Chain ch;
  // Lies under the counted prefix and needs a signature like the rest. Its own request is counted
  // after the handler has written the text, so it does not appear in it.
  ch.r.GET("/share/v2/metrics-dump", prometheus::Handler());
  const std::string good = Sign("m1", "o1", "r1", "s3cr3t");
  log::CaptureForTest cap;
  ch.Do("GET", "/share/v2/limit", Signed("m1", "o1", "r1", good));
  ch.Do("GET", "/share/v2/nope", Signed("m1", "o1", "r1", good));
  ch.Do("BREW", "/share/v2/nope", Signed("m1", "o1", "r1", good));
  ch.Do("GET", "/share/v2/limit", Signed("m1", "o1", "r1", "bad"));  // refused before counting
  ch.Do("GET", "/share/v2/slow", Signed("m1", "o1", "r1", good));
  ch.Do("POST", "/share/v2/boom", Signed("m1", "o1", "r1", good));  // failure: not counted
  ch.Do("GET", "/metric", {}, "10.0.0.1");                          // outside the prefix
  std::string text = ch.Do("GET", "/share/v2/metrics-dump", Signed("m1", "o1", "r1", good)).body();
  // Returns the number between the labels and the end of the line as text, such as "1". The labels
  // must be given in full and in the printed order; "absent" tells a missing series from one at
  // zero.
  auto count = [&](const std::string& labels) {
    std::string key = "morvex_mwtest_http_total{" + labels + "} ";
    size_t p = text.find(key);
    return p == std::string::npos
               ? std::string("absent")
               : text.substr(p + key.size(), text.find('\n', p) - p - key.size());
  };
  EXPECT_EQ(
      count(
          R"(code="200",handler="/share/v2/limit",host="127.0.0.1",method="GET",mode="test",server="mwtest")"),
      "1");
  EXPECT_EQ(
      count(
          R"(code="404",handler="unmatched",host="127.0.0.1",method="GET",mode="test",server="mwtest")"),
      "1");
  EXPECT_EQ(
      count(
          R"(code="404",handler="unmatched",host="127.0.0.1",method="unmatched",mode="test",server="mwtest")"),
      "1");
  EXPECT_EQ(
      count(
          R"(code="200",handler="/share/v2/slow",host="127.0.0.1",method="GET",mode="test",server="mwtest")"),
      "1");
  EXPECT_EQ(text.find("/share/v2/boom"), std::string::npos);
  EXPECT_EQ(text.find("handler=\"/metric\""), std::string::npos);
  // The badly signed request stopped at the signature check, outside the counting step.
  EXPECT_EQ(text.find("code=\"401\""), std::string::npos);

  int slow = 0;
  for (const auto& l : cap.Lines()) {
    if (l.find(R"("msg":"request slow")") == std::string::npos) continue;
    ++slow;
    // Ends before the number, as the measured time varies.
    EXPECT_NE(l.find(R"("url":"/share/v2/slow","req_id":"r1","span(ms) ":)"), std::string::npos)
        << l;
  }
  EXPECT_EQ(slow, 1);
}

TEST(Middleware, GetMD5ToLow) {
  EXPECT_EQ(GetMD5ToLow(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMD5ToLow("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The digest's context is kept per thread and reused: digests in a row and
// on several threads at once each start from a clean state.
TEST(Middleware, GetMD5ToLowInARowAndOnSeveralThreads) {
  // Empty, short and 1000 bytes long: the last spans many of MD5's 64-byte blocks, so state left
  // over from it would spoil a digest that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Threads 0 to 3 start at cases 0, 1, 2 and 0, and each digest in a thread follows one of
        // a different input.
        const auto& [in, want] = cases[(i + t) % 3];
        if (GetMD5ToLow(in) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace sharesrv::middleware
