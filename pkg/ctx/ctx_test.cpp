/*
 * Checks the request readers against contexts built in memory, without a server. Each test makes a
 * web context from a query string and a form body, wraps its address in a context and compares the
 * typed results. The cases concentrate on the borders between absent, empty, malformed and
 * out-of-range input, and on how lists treat elements that do not parse.
 */
#include "pkg/ctx/ctx.h"

#include <gtest/gtest.h>

namespace sharesrv::ctx {
namespace {

web::Context Make(std::string query, std::string form_body = {}) {
  web::Request r;
  r.method(boost::beast::http::verb::post);
  r.target("/x?" + query);
  r.set("Content-Type", "application/x-www-form-urlencoded");
  r.set("X-Num", "12");
  r.set("X-Bad", "1x");
  r.body() = std::move(form_body);
  // The peer is an IPv4-mapped IPv6 address, so the client IP check can expect the plain form
  // 10.0.0.9.
  return web::Context(std::move(r), web::Peer(boost::asio::ip::make_address("::ffff:10.0.0.9"), 1),
                      "/x", query);
}

TEST(Ctx, Query) {
  auto wc =
      Make("i=42&neg=-7&bad=4x&f=1.5&e=&ids[]=1&ids[]=x&ids[]=3&big=9223372036854775808&n=1&n=2");
  // The context holds only a pointer, so wc must outlive c.
  context c{&wc};
  EXPECT_EQ(c.Query("i"), "42");
  EXPECT_EQ(c.Query("missing"), "");
  struct IntCase {
    std::string key;
    int64_t want;
    // err marks any failure and not_found the errKeyNotFound kind, so "bad" and "big" set only the
    // first while "e" and "missing" set both.
    bool err, not_found;
  } ints[] = {{"i", 42, false, false}, {"neg", -7, false, false},  {"bad", 0, true, false},
              {"e", 0, true, true},    {"missing", 0, true, true}, {"big", 0, true, false}};
  for (const auto& tc : ints) {
    SCOPED_TRACE(tc.key);
    auto [v, err] = c.QueryInt(tc.key);
    EXPECT_EQ(v, tc.want);
    EXPECT_EQ(bool(err), tc.err);
    EXPECT_EQ(err == errKeyNotFound, tc.not_found);
  }
  EXPECT_EQ(c.QueryIntDefault("bad", 9), 9);
  EXPECT_EQ(c.QueryIntDefault("e", 9), 9);
  EXPECT_EQ(c.QueryIntDefault("neg", 9), -7);
  EXPECT_DOUBLE_EQ(c.QueryFloat("f").first, 1.5);
  EXPECT_EQ(c.QueryFloat("e").second, errKeyNotFound);
  EXPECT_TRUE(c.QueryFloat("bad").second);
  // No plain "ids" key was sent, so these values come through the "[]" fallback.
  EXPECT_EQ(c.QueryArray("ids"), (std::vector<std::string>{"1", "x", "3"}));
  EXPECT_EQ(c.QueryArray("n"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(c.QueryArray("ids[]x").empty());
  EXPECT_EQ(c.QueryIntArray("ids").first, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(c.QueryIntArray("none").second, errKeyNotFound);
}

TEST(Ctx, FormHeadersAndPeer) {
  auto wc = Make("", "a=5&a=x&a=-1&f=2.25&s=t+u");
  context c{&wc};
  EXPECT_EQ(c.PostForm("s"), "t u");
  EXPECT_EQ(c.PostFormInt("a").first, 5);
  EXPECT_EQ(c.PostFormInt("zz").second, errKeyNotFound);
  EXPECT_DOUBLE_EQ(c.PostFormFloat("f").first, 2.25);
  EXPECT_EQ(c.PostFormArray("a"), (std::vector<std::string>{"5", "x", "-1"}));
  EXPECT_EQ(c.PostFormIntArray("a").first, (std::vector<int64_t>{5, 0, -1}));
  // The -1 converts modulo 2^64 to UINT64_MAX, while the unparsable "x" stays 0.
  EXPECT_EQ(c.PostFormUintArray("a").first, (std::vector<uint64_t>{5, 0, UINT64_MAX}));
  EXPECT_EQ(c.PostFormIntArray("none").second, errKeyNotFound);
  // The header was set as X-Num; the lookup ignores case.
  EXPECT_EQ(c.GetHeader("x-num"), "12");
  EXPECT_EQ(c.GetHeaderInt("X-NUM").first, 12);
  EXPECT_TRUE(c.GetHeaderInt("X-Bad").second);
  EXPECT_EQ(c.GetHeaderInt("X-None").second, errKeyNotFound);
  EXPECT_EQ(c.GetClientIP(), "10.0.0.9");
  EXPECT_EQ(c.GetRequestBody(), "a=5&a=x&a=-1&f=2.25&s=t+u");
  EXPECT_EQ(c.GetRequestBody(), "a=5&a=x&a=-1&f=2.25&s=t+u");  // readable again
  EXPECT_EQ(errKeyNotFound.Text(), "can not find specified key");
}

TEST(Ctx, BindJSONAnswers400OnFailure) {
  auto wc = Make("", "{bad");
  context c{&wc};
  auto [body, err] =
      c.BindJSON([](std::string_view b) { return b == "{}" ? errors::Error{} : errors::New("x"); });
  EXPECT_EQ(body, "{bad");
  EXPECT_TRUE(err);
  EXPECT_EQ(wc.StatusCode(), 400);
  EXPECT_TRUE(wc.IsAborted());
}

TEST(Ctx, ParseInt) {
  // The twenty nines test overflow; the other entries are syntax errors, including the leading
  // space, which is not trimmed.
  for (auto bad : {"", "-", "+", "+-1", "1.0", " 1", "0x10", "99999999999999999999"}) {
    EXPECT_TRUE(ParseInt(bad).second) << bad;
  }
  EXPECT_EQ(ParseInt("+15").first, 15);
  // INT64_MIN parses because the minus is read together with the digits; its magnitude alone would
  // not fit in int64_t.
  EXPECT_EQ(ParseInt("-9223372036854775808").first, INT64_MIN);
}

}  // namespace
}  // namespace sharesrv::ctx
