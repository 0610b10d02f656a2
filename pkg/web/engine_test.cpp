/*
 * Drives the router through Engine::Handle with requests built in memory, so no socket or server
 * is needed. Req and Loopback make the input, Fixture sets up a router whose routes sit on both
 * sides of a Use call, and the tests compare status, body and headers of the returned response.
 * Tests that need a special chain build a small Engine of their own. The run mode and percent
 * decoding are checked here too; the mode is process-wide, so its test puts it back to debug at
 * the end.
 */
#include "pkg/web/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/web/mode.h"
#include "pkg/web/url.h"

namespace sharesrv::web {
namespace {

// Takes the method as text, so a test is not limited to the verbs Beast has constants for. The
// target is passed on undecoded, which lets cases carry escapes such as %69 or the broken %zz.
Request Req(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method_string(method);
  r.target(target);
  r.version(11);
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  r.prepare_payload();
  return r;
}

Peer Loopback() {
  return Peer(boost::asio::ip::make_address("127.0.0.1"), 40000);
}

// A router like the service's: a route before any middleware, then
// middleware that records its passage, then routes and a group.
struct Fixture {
  Engine r;
  Fixture() {
    // Req sets no X-Trace header and this route precedes Use, so the expected body is "early:"
    // with nothing behind it.
    r.GET("/early", [](Context& c) { c.String(200, "early:" + std::string(c.Header("X-Trace"))); });
    r.GET("/files/*any", [](Context& c) { c.String(200, std::string(c.Param("any"))); });
    r.GET("/debug/pprof/", [](Context& c) { c.String(200, "index"); });
    // Recovery goes first so that it encloses everything after it. The header is set before Next,
    // so handlers can read it and it is still on the 500 that /boom produces.
    r.Use(Recovery(), [](Context& c) {
      c.SetHeader("X-Trace", "mw");
      c.Next();
    });
    r.GET("/late",
          [](Context& c) { c.String(200, "late:" + std::string(c.ResponseHeader("X-Trace"))); });
    r.GET("/boom", [](Context&) -> void { throw std::runtime_error("boom"); });
    // Three patterns overlap under /users, with the static one added after the parameter, so a
    // router that took the first match would answer /users/me with "id=me".
    r.GET("/users/:id", [](Context& c) { c.String(200, "id=" + std::string(c.Param("id"))); });
    r.GET("/users/me", [](Context& c) { c.String(200, "me"); });
    r.GET("/users/*all", [](Context& c) { c.String(200, "all=" + std::string(c.Param("all"))); });
    auto g = r.Group("/share/v2");
    g.GET("limit", [](Context& c) { c.String(200, "limit?" + c.Query("a").value_or("-")); });
    g.POST("fission", [](Context& c) { c.String(200, "fission"); });
    g.POST("bind", [](Context& c) {
      // A failed MustBindJSON fixes the status at 400; the JSON call below then supplies only the
      // body, although it passes 200.
      auto err = c.MustBindJSON([](std::string_view body) {
        return body == "{}" ? errors::Error{} : errors::New("bad body");
      });
      c.JSON(200, err ? R"({"status":100005})" : R"({"status":0})");
    });
    g.POST("bind-plain", [](Context& c) {
      // The check fails for any body, yet BindJSON leaves the status alone, so the answer is 200
      // with "1".
      auto err = c.BindJSON([](std::string_view) { return errors::New("bad body"); });
      c.JSON(200, err ? "1" : "0");
    });
  }
};

// An empty trace in a case means the middleware did not run, as for redirects, malformed targets
// and the routes added before Use. "//late/" gets 404 and no redirect, because dropping its last
// slash gives "//late", which is no route either.
TEST(Engine, Routes) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body, location, trace;
  } cases[] = {
      {"GET", "/early", 200, "early:", "", ""},
      {"GET", "/late", 200, "late:mw", "", "mw"},
      {"GET", "/share/v2/limit?a=x%20y&b=2", 200, "limit?x y", "", "mw"},
      {"GET", "/share/v2/lim%69t", 200, "limit?-", "", "mw"},  // one decoded path
      {"POST", "/share/v2/fission", 200, "fission", "", "mw"},
      {"GET", "/users/42", 200, "id=42", "", "mw"},        // parameter beats catch-all
      {"GET", "/users/me", 200, "me", "", "mw"},           // static beats parameter
      {"GET", "/users/42/x", 200, "all=/42/x", "", "mw"},  // only the catch-all fits
      {"GET", "/files/a/b.js", 200, "/a/b.js", "", ""},
      {"GET", "/files/", 200, "/", "", ""},
      {"GET", "/files", 301, "", "/files/", ""},
      {"GET", "/debug/pprof", 301, "", "/debug/pprof/", ""},
      {"GET", "/late/?q=1", 301, "", "/late?q=1", ""},
      {"GET", "//late/", 404, "404 page not found", "", "mw"},
      {"POST", "/share/v2/fission/", 307, "", "/share/v2/fission", ""},
      // Unknown routes run the middleware, then 404 in plain text.
      {"GET", "/nope", 404, "404 page not found", "", "mw"},
      {"GET", "/debug/pprof/other", 404, "404 page not found", "", "mw"},
      {"POST", "/share/v2/limit", 404, "404 page not found", "", "mw"},
      {"GET", "/boom", 500, "", "", "mw"},
      {"GET", "/bad%zz", 400, "400 bad request", "", ""},
      {"GET", "/a%00b", 400, "400 bad request", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto res = f.r.Handle(Req(tc.method, tc.target), Loopback());
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
    // A missing header reads as empty, so cases without a location also prove that no redirect was
    // sent.
    EXPECT_EQ(std::string(res["Location"]), tc.location);
    EXPECT_EQ(std::string(res["X-Trace"]), tc.trace);
  }
}

TEST(Engine, NotFoundHasTextContentType) {
  Fixture f;
  auto res = f.r.Handle(Req("GET", "/nope"), Loopback());
  EXPECT_EQ(std::string(res["Content-Type"]), "text/plain; charset=utf-8");
}

// The same handler is run with a rejected and an accepted body, which shows that the 400 comes
// from the binding step and not from the JSON call.
TEST(Engine, MustBindAnswers400WithTheBodyThatFollows) {
  Fixture f;
  auto bad = f.r.Handle(Req("POST", "/share/v2/bind", "{x"), Loopback());
  EXPECT_EQ(bad.result_int(), 400);
  EXPECT_EQ(bad.body(), R"({"status":100005})");
  EXPECT_EQ(std::string(bad["Content-Type"]), "application/json; charset=utf-8");
  auto good = f.r.Handle(Req("POST", "/share/v2/bind", "{}"), Loopback());
  EXPECT_EQ(good.result_int(), 200);
  EXPECT_EQ(good.body(), R"({"status":0})");
  auto plain = f.r.Handle(Req("POST", "/share/v2/bind-plain", "{x"), Loopback());
  EXPECT_EQ(plain.result_int(), 200);
  EXPECT_EQ(plain.body(), "1");
}

// Throws an int, so a catch for std::exception alone would miss it. The 200 and "partial" written
// before the throw must not reach the client.
TEST(Engine, FailureWithoutRecoveryStill500) {
  Engine r;
  r.GET("/x", [](Context& c) {
    c.String(200, "partial");
    throw 7;
  });
  auto res = r.Handle(Req("GET", "/x"), Loopback());
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "");
}

TEST(Engine, AbortStopsTheChain) {
  Engine r;
  // The abort comes from the first middleware, so both the second one and the route's handler must
  // be skipped; either would leave a body.
  r.Use([](Context& c) { c.AbortWithStatus(401); }, [](Context& c) { c.String(200, "never"); });
  r.GET("/x", [](Context& c) { c.String(200, "handler"); });
  auto res = r.Handle(Req("GET", "/x"), Loopback());
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), "");
}

TEST(Engine, PeerIsUnmapped) {
  Engine r;
  r.GET("/x", [](Context& c) { c.String(200, c.RemoteAddr() + " " + c.ClientIP()); });
  // An IPv4 address mapped into IPv6, as a dual-stack socket reports it, must print as plain IPv4.
  // A real IPv6 address gets brackets only where a port follows.
  auto mapped = Peer(boost::asio::ip::make_address("::ffff:10.1.2.3"), 5);
  EXPECT_EQ(r.Handle(Req("GET", "/x"), mapped).body(), "10.1.2.3:5 10.1.2.3");
  auto v6 = Peer(boost::asio::ip::make_address("::1"), 6);
  EXPECT_EQ(r.Handle(Req("GET", "/x"), v6).body(), "[::1]:6 ::1");
}

TEST(Engine, QueryAndForm) {
  Engine r;
  r.POST("/f", [](Context& c) {
    std::string out;
    for (const auto& v : c.QueryValues("a")) out += v + ",";
    out += "|";
    for (const auto& v : c.PostFormValues("k")) out += v + ",";
    c.String(200, out);
  });
  // The four "a" parameters yield three values: 1, 2 and one empty. In the form, "+" becomes a
  // space and %41 becomes "A". The charset after the media type must not stop the form from being
  // parsed.
  auto req = Req("POST", "/f?a=1&a=2&a=%zz&;x=1&a", "k=v+1&k=%41");
  req.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(r.Handle(req, Loopback()).body(), "1,2,,|v 1,A,");
  // With a JSON content type the same kind of body is not read as a form, and there is no query,
  // so only the separator remains.
  auto json = Req("POST", "/f", "k=v");
  json.set("Content-Type", "application/json");
  EXPECT_EQ(r.Handle(json, Loopback()).body(), "|");
}

TEST(Mode, Names) {
  for (auto [name, want] :
       {std::pair{"", "debug"}, {"debug", "debug"}, {"release", "release"}, {"test", "test"}}) {
    ASSERT_FALSE(SetMode(name));
    EXPECT_EQ(ModeName(), want);
  }
  auto err = SetMode("prod");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("prod"), std::string::npos);
  // "test" was the last name accepted by the loop, so the refused "prod" has left it in place.
  EXPECT_EQ(ModeName(), "test");
  ASSERT_FALSE(SetMode("debug"));
}

// The flag decides only whether "+" means a space. An escape that is cut short or not hexadecimal
// makes the whole result empty instead of being passed through.
TEST(Url, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%2Fb+c", false).value(), "a/b+c");
  EXPECT_EQ(PercentDecode("a+c", true).value(), "a c");
  EXPECT_FALSE(PercentDecode("%4", false));
  EXPECT_FALSE(PercentDecode("%", false));
  EXPECT_FALSE(PercentDecode("%g0", false));
}

}  // namespace
}  // namespace sharesrv::web
