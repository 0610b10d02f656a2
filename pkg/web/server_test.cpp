#include "pkg/web/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/waits/waits.h"
#include "testing/httpc/client.h"

namespace sharesrv::web {
namespace {

using namespace std::chrono_literals;
using testkit::HttpDo;
using testkit::MakeRequest;
using testkit::RawExchange;

// A gate that a handler waits on (bounded) until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  void Wait() {
    ++entered;
    opened.wait_for(10s);
  }
};

// A server on 127.0.0.1 serving on its own thread.
struct Running {
  Engine engine;
  std::unique_ptr<Server> srv;
  std::thread thread;
  errors::Error served;

  explicit Running(ServerOptions opts = {}, std::function<void(Engine&)> routes = {}) {
    setenv(kListenAddrEnv, "127.0.0.1", 1);
    engine.Use(Recovery());
    engine.GET("/hello", [](Context& c) { c.String(200, "hi"); });
    engine.POST("/echo", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
    if (routes) routes(engine);
    srv = std::make_unique<Server>(engine, opts);
    auto err = srv->Listen();
    EXPECT_FALSE(err) << err.Text();
    thread = std::thread([this] { served = srv->Serve(); });
  }
  ~Running() {
    (void)srv->Shutdown(2s);
    thread.join();
  }
  int port() const { return srv->Port(); }
};

TEST(Server, Requests) {
  Running s;
  const std::string big(2 << 20, 'x');
  struct Case {
    std::string name, raw, want_prefix;
  } cases[] = {
      {"get", "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"announced 2 MiB body",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n" + big,
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked 2 MiB body",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + big +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"body at the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(1 << 20, 'y'),
       "HTTP/1.1 200 OK"},
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"trailing slash", "GET /hello/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently"},
      {"unknown", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = RawExchange(s.port(), tc.raw, 5s);
    EXPECT_EQ(got.substr(0, tc.want_prefix.size()), tc.want_prefix) << got.substr(0, 200);
  }
  auto [res, err] = HttpDo(s.port(), MakeRequest("GET", "/x"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.body(), "404 page not found");
}

TEST(Server, ExpectContinue) {
  Running s;
  // The body is sent only after the interim answer would have come; the
  // server must ask for it rather than wait for it.
  std::string got = RawExchange(s.port(),
                                "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                "Connection: close\r\nContent-Length: 3\r\n\r\nabc",
                                5s);
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n3")) << got;

  std::string refused = RawExchange(
      s.port(),
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n",
      5s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
}

TEST(Server, KeepAliveServesSeveralRequests) {
  Running s;
  std::string got = RawExchange(s.port(),
                                "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
                                "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                5s);
  size_t first = got.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << got;
}

TEST(Server, TimeOuts) {
  ServerOptions o;
  o.read_timeout = 200ms;
  o.idle_timeout = 200ms;
  Running s(o);
  // A header that never ends is dropped at the read time-out; an idle
  // keep-alive connection at the idle time-out. RawExchange would wait 5 s.
  for (const std::string raw :
       {"GET /hello HTTP/1.1\r\nHost: a\r\n", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    auto start = std::chrono::steady_clock::now();
    std::string got = RawExchange(s.port(), raw, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << raw;
  }
  for (int i = 0; i < 1000 && s.srv->Connections() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.srv->Connections(), 0u);
}

TEST(Server, FullQueueAnswers503) {
  Gate gate;
  ServerOptions o;
  o.workers = 1;
  o.max_queued = 1;
  Running s(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  auto a =
      std::async(std::launch::async, [&] { return HttpDo(s.port(), MakeRequest("GET", "/wait")); });
  while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);
  auto b =
      std::async(std::launch::async, [&] { return HttpDo(s.port(), MakeRequest("GET", "/wait")); });
  while (s.srv->InFlight() < 2) std::this_thread::sleep_for(1ms);
  auto [res, err] = HttpDo(s.port(), MakeRequest("GET", "/hello"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.result_int(), 503);
  gate.open.set_value();
  EXPECT_EQ(a.get().first.body(), "done");
  EXPECT_EQ(b.get().first.body(), "done");
}

// A request that waits for the only handler thread shows that wait in the
// process's queue total; refused requests never reach it.
TEST(Server, QueueWaitIsCounted) {
  Gate gate;
  ServerOptions o;
  o.workers = 1;
  Running s(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  waits::Total before = waits::Read(waits::Kind::kQueue);
  auto a =
      std::async(std::launch::async, [&] { return HttpDo(s.port(), MakeRequest("GET", "/wait")); });
  while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);
  auto b = std::async(std::launch::async,
                      [&] { return HttpDo(s.port(), MakeRequest("GET", "/hello")); });
  while (s.srv->InFlight() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  gate.open.set_value();
  EXPECT_EQ(a.get().first.body(), "done");
  EXPECT_EQ(b.get().first.body(), "hi");
  waits::Total after = waits::Read(waits::Kind::kQueue);
  EXPECT_EQ(after.count - before.count, 2u);
  EXPECT_GE(after.time - before.time, 100ms);
}

TEST(Server, ShutdownDrainsWithinTheBound) {
  Gate gate;
  auto s = std::make_unique<Running>(ServerOptions{}, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  auto a = std::async(std::launch::async,
                      [&] { return HttpDo(s->port(), MakeRequest("GET", "/wait")); });
  while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);
  // Released while the shutdown waits: the reply still goes out.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.open.set_value();
  });
  auto err = s->srv->Shutdown(3s);
  opener.join();
  EXPECT_FALSE(err) << err.Text();
  auto [res, rerr] = a.get();
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(res.body(), "done");
  s->thread.join();
  EXPECT_EQ(s->served, ErrServerClosed);
  s->thread = std::thread([] {});
  // Nothing listens any more.
  auto [res2, err2] = HttpDo(s->port(), MakeRequest("GET", "/hello"), 1s);
  EXPECT_TRUE(err2);
}

TEST(Server, ShutdownBoundPassesWithAStuckRequest) {
  Gate gate;
  std::atomic<bool> left{false};
  auto s = std::make_unique<Running>(ServerOptions{}, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
      left = true;
    });
  });
  auto a = std::async(std::launch::async,
                      [&] { return HttpDo(s->port(), MakeRequest("GET", "/wait"), 3s); });
  while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  auto err = s->srv->Shutdown(200ms);
  EXPECT_TRUE(err);
  auto [res, rerr] = a.get();
  EXPECT_TRUE(rerr);  // closed without a reply, and without waiting for the client's time-out
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The handler still runs on its detached worker; the router it runs in
  // must outlive it, as the service's does.
  gate.open.set_value();
  for (int i = 0; i < 5000 && !left; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(left);
  std::this_thread::sleep_for(20ms);  // the worker leaves the handler's frame
}

TEST(Server, ListenAddressFromTheEnvironment) {
  Engine e;
  setenv(kListenAddrEnv, "not-an-address", 1);
  Server bad(e, {});
  auto err = bad.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not-an-address"), std::string::npos);
  setenv(kListenAddrEnv, "127.0.0.1", 1);
  Server ok(e, {});
  ASSERT_FALSE(ok.Listen());
  EXPECT_GT(ok.Port(), 0);
}

}  // namespace
}  // namespace sharesrv::web
