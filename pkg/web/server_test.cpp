#include "pkg/web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/task/class.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"
#include "pkg/waits/waits.h"
#include "pkg/web/read_buffer.h"
#include "testing/httpc/client.h"

namespace sharesrv::web {
namespace {

using namespace std::chrono_literals;
using testkit::HttpDo;
using testkit::MakeRequest;
using testkit::RawExchange;

// ThreadSanitizer sets up a whole thread state for every task, which makes
// thousands of them slow there.
#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

// A gate that a handler waits on (bounded) until the test opens it. The
// wait suspends the handler's task: it holds no thread. The default bound
// outlasts the tests' own waits for their premises (WaitFor: 20 s), so a
// handler does not answer on its own while a loaded run sets them up.
struct Gate {
  task::Event opened;
  std::atomic<int> entered{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  void Wait(std::chrono::milliseconds bound = 60s) {
    ++entered;
    int now = ++inside;
    for (int m = most_inside.load(); now > m && !most_inside.compare_exchange_weak(m, now);) {
    }
    opened.WaitUntil(std::chrono::steady_clock::now() + bound);
    --inside;
  }
  void Open() { opened.Set(); }
};

// Polls `cond` every millisecond for at most `limit`.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Raises the descriptor limit towards `want`; the limit reached.
rlim_t RaiseFdLimit(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    (void)setrlimit(RLIMIT_NOFILE, &r);
    (void)getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

// How often `what` occurs in `in`.
int Count(std::string_view in, std::string_view what) {
  int n = 0;
  for (size_t at = in.find(what); at != std::string_view::npos; at = in.find(what, at + 1)) ++n;
  return n;
}

// A scripted peer on a raw blocking socket: sends what the test says, when
// it says, and reads with a time limit.
class RawPeer {
 public:
  explicit RawPeer(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has been read `times` times (empty: never), the
  // server closes, or `limit`; everything read so far.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds limit, int times = 1) {
    auto end = std::chrono::steady_clock::now() + limit;
    while ((marker.empty() || Count(got_, marker) < times) && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;  // end of stream or reset
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Everything until the server closes (or `limit`).
  std::string ReadToClose(std::chrono::milliseconds limit) { return ReadUntil({}, limit); }
  bool closed() const { return closed_; }
  void Forget() { got_.clear(); }
  // Sends each piece at once, without waiting for the last one's
  // acknowledgement (Nagle's algorithm off).
  void NoDelay() {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Ends what this peer sends; it still reads.
  void ShutdownSend() { shutdown(fd_, SHUT_WR); }
  // Makes the close reset the connection instead of ending it.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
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
  // Waits (bounded) until the server has accepted `n` connections.
  bool Accepted(size_t n) const {
    for (int i = 0; i < 10000 && srv->Connections() < n; ++i) std::this_thread::sleep_for(1ms);
    return srv->Connections() == n;
  }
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
  // The interim answer is a bare status line: no fields, no body.
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << got;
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

// A connection kept alive waits for each next request on its readable
// edges (read_edges.h), which may be spent already when a wait begins:
// however the next request comes (whole, byte by byte, in pieces that
// arrive together, pipelined, while the last one is handled), it is
// answered on the same connection, and
// a peer that half-closes, closes or resets after an answer has its
// connection closed, with nothing more run.
TEST(Server, KeptAliveConnectionReadsEveryWayTheNextRequestComes) {
  std::atomic<int> handled{0};
  Running s({}, [&](Engine& e) {
    e.GET("/n", [&](Context& c) {
      ++handled;
      c.String(200, "hi");
    });
    // Answers late, so that the next request arrives while it is handled.
    e.GET("/nap", [&](Context& c) {
      ++handled;
      task::SleepFor(30ms);
      c.String(200, "hi");
    });
  });
  const std::string req = "GET /n HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string nap = "GET /nap HTTP/1.1\r\nHost: a\r\n\r\n";
  enum class End { kOpen, kHalfClose, kClose, kReset };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent back to back after the first answer
    std::chrono::milliseconds gap;    // between pieces
    int answers;                      // to those pieces
    End end;
  } cases[] = {
      {"whole", {req}, 0ms, 1, End::kOpen},
      {"byte by byte", [&] {
         std::vector<std::string> v;
         for (char ch : req) v.emplace_back(1, ch);
         return v;
       }(), 2ms, 1, End::kOpen},
      {"pieces arriving together", {req.substr(0, 9), req.substr(9), req.substr(0, 3), req.substr(3)},
       0ms, 2, End::kOpen},
      {"pipelined", {req + req + req}, 0ms, 3, End::kOpen},
      {"sent while the last is handled", {nap, req}, 10ms, 2, End::kOpen},
      {"half close", {}, 0ms, 0, End::kHalfClose},
      {"close", {}, 0ms, 0, End::kClose},
      {"reset", {}, 0ms, 0, End::kReset},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(WaitFor([&] { return s.srv->Connections() == 0; }));
    handled = 0;
    auto peer = std::make_unique<RawPeer>(s.port());
    ASSERT_TRUE(peer->connected());
    peer->NoDelay();
    ASSERT_TRUE(peer->Send(req));
    std::string got = peer->ReadUntil("\r\n\r\nhi", 5s);
    ASSERT_TRUE(got.ends_with("\r\n\r\nhi")) << got;
    // Several rounds, so that an edge left over from one round meets the
    // next round's wait.
    for (int round = 0; round < 5 && tc.end == End::kOpen; ++round) {
      SCOPED_TRACE(round);
      peer->Forget();
      for (const auto& piece : tc.pieces) {
        ASSERT_TRUE(peer->Send(piece));
        if (tc.gap > 0ms) std::this_thread::sleep_for(tc.gap);
      }
      got = peer->ReadUntil("\r\n\r\nhi", 5s, tc.answers);
      EXPECT_EQ(Count(got, "HTTP/1.1 200 OK"), tc.answers) << got;
      EXPECT_FALSE(peer->closed());
    }
    switch (tc.end) {
      case End::kOpen:
        peer.reset();
        break;
      case End::kHalfClose:
        peer->ShutdownSend();
        peer->Forget();
        EXPECT_EQ(peer->ReadToClose(5s), "");
        EXPECT_TRUE(peer->closed());
        break;
      case End::kClose:
        peer.reset();
        break;
      case End::kReset:
        peer->Reset();
        peer.reset();
        break;
    }
    EXPECT_TRUE(WaitFor([&] { return s.srv->Connections() == 0; }, 5s)) << s.srv->Connections();
    EXPECT_EQ(handled.load(), 1 + (tc.end == End::kOpen ? 5 * tc.answers : 0));
  }
  EXPECT_EQ(s.srv->Buffered(), 0u);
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

// A handler waiting on something slow holds neither a thread nor the
// other connections' requests, also with the runtime on one thread.
TEST(Server, SlowHandlerDoesNotHoldUpOthers) {
  for (size_t threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    task::Runtime rt({.threads = threads});
    Gate gate;
    ServerOptions o;
    o.runtime = &rt;
    {
      Running s(o, [&](Engine& e) {
        e.GET("/wait", [&](Context& c) {
          gate.Wait();
          c.String(200, "done");
        });
      });
      auto slow = std::async(std::launch::async,
                             [&] { return HttpDo(s.port(), MakeRequest("GET", "/wait")); });
      ASSERT_TRUE(WaitFor([&] { return gate.entered.load() == 1; }));
      for (int i = 0; i < 3; ++i) {
        auto [res, err] = HttpDo(s.port(), MakeRequest("GET", "/hello"), 5s);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(res.body(), "hi");
      }
      EXPECT_FALSE(gate.opened.IsSet());
      gate.Open();
      EXPECT_EQ(slow.get().first.body(), "done");
    }
    EXPECT_FALSE(rt.Shutdown(5s));
  }
}

// Connections are accepted while every loop of the runtime is busy (here
// its one loop, held by a handler that keeps its thread, as a wave of
// thousands of connections closing at their read bound would): the listen
// queue does not wait for the loops, and the requests are answered once
// the loop is free again.
TEST(Server, AcceptsWhileTheLoopsAreBusy) {
  constexpr int kPeers = 100;
  // No hand-over: the loop stays with its held thread.
  task::Runtime rt({.threads = 1,
                    .handover_after = task::Clock::duration::zero(),
                    .stall_after = task::Clock::duration::zero()});
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  ServerOptions o;
  o.runtime = &rt;
  {
    Running s(o, [&](Engine& e) {
      e.GET("/hold", [&](Context& c) {
        holding = true;
        // Keeps the thread (no suspension), bounded.
        for (int i = 0; i < 30'000 && !release; ++i) std::this_thread::sleep_for(1ms);
        c.String(200, "held");
      });
    });
    auto held = std::async(std::launch::async,
                           [&] { return HttpDo(s.port(), MakeRequest("GET", "/hold"), 40s); });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawPeer>(s.port()));
      ASSERT_TRUE(peers.back()->connected());
      ASSERT_TRUE(
          peers.back()->Send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    }
    bool accepted = WaitFor([&] { return s.srv->Connections() == 1 + kPeers; });
    bool still_held = !release;
    release = true;
    EXPECT_TRUE(accepted) << s.srv->Connections() << " of " << 1 + kPeers << " accepted";
    EXPECT_TRUE(still_held);
    EXPECT_EQ(held.get().first.body(), "held");
    for (auto& p : peers) {
      std::string got = p->ReadToClose(10s);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got.substr(0, 100);
    }
  }
  EXPECT_FALSE(rt.Shutdown(5s));
}

// Each request's task is of its route's class (the pattern, whatever the
// path's parameters), so that shared pools can serve routes fairly; a path
// that matches no route leaves it empty.
TEST(Server, RequestTaskIsOfItsRoutesClass) {
  std::mutex mu;
  std::string seen;  // guarded by mu
  Running s({}, [&](Engine& e) {
    e.Use([&](Context& c) {
      {
        std::lock_guard lock(mu);
        seen = task::InTask() ? std::string(task::Class()) : "not a task";
      }
      c.Next();
    });
    e.GET("/players/:id", [](Context& c) { c.String(200, "ok"); });
    e.GET("/plain", [](Context& c) { c.String(200, "ok"); });
  });
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/players/7", "/players/:id"},
      {"/players/8?x=1", "/players/:id"},
      {"/plain", "/plain"},
      {"/nowhere", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto [res, err] = HttpDo(s.port(), MakeRequest("GET", tc.path), 5s);
    ASSERT_FALSE(err) << err.Text();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, tc.want);
  }
}

// Above the cap requests are read and wait for a slot (no 503), holding
// their bytes in the read budget, and are let in, oldest first, as
// requests end.
TEST(Server, CapOnTasksQueuesReadRequestsWithout503) {
  constexpr int kCap = 3;
  constexpr int kPeers = 12;
  Gate gate;
  ServerOptions o;
  o.max_tasks = kCap;
  Running s(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(s.port()));
    ASSERT_TRUE(peers.back()->connected());
    ASSERT_TRUE(peers.back()->Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return s.srv->Waiting() == kPeers - kCap; })) << s.srv->Waiting();
  // The admitted requests' tasks may still be on their way into the handler.
  ASSERT_TRUE(WaitFor([&] { return gate.entered.load() == kCap; })) << gate.entered.load();
  EXPECT_EQ(s.srv->InFlight(), size_t{kCap});
  EXPECT_EQ(s.srv->Admitted(), size_t{kCap});
  EXPECT_GT(s.srv->Buffered(), 0u);  // the waiting requests' bytes
  gate.Open();
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    std::string got = peers[i]->ReadUntil("\r\n\r\ndone", 10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
  }
  EXPECT_EQ(gate.entered.load(), kPeers);
  EXPECT_LE(gate.most_inside.load(), kCap);
  EXPECT_TRUE(WaitFor([&] { return s.srv->Admitted() == 0; }));
  // Idle again, the connections hold no bytes.
  EXPECT_TRUE(WaitFor([&] { return s.srv->Buffered() == 0; })) << s.srv->Buffered();
  // Kept alive, every connection is served again.
  for (auto& p : peers) {
    p->Forget();
    ASSERT_TRUE(p->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string got = p->ReadUntil("\r\n\r\nhi", 10s);
    EXPECT_TRUE(got.ends_with("\r\n\r\nhi")) << got;
  }
}

// A runtime with fewer stacks than the cap: the request whose task finds
// no stack waits for one (nothing aborts) and the others wait read, as at
// the cap; no more handlers than stacks run at once, and every request is
// answered once stacks free.
TEST(Server, RequestsWaitForAStackWhenStacksRunOut) {
  constexpr size_t kStacks = 2;
  constexpr int kPeers = 8;
  // One thread, no hand-over: requests are let in one after the other.
  task::Runtime rt(
      {.threads = 1, .handover_after = task::Clock::duration::zero(), .max_stacks = kStacks});
  Gate gate;
  ServerOptions o;
  o.runtime = &rt;
  o.max_tasks = 100;
  Running s(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(s.port()));
    ASSERT_TRUE(peers.back()->connected());
    ASSERT_TRUE(peers.back()->Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return s.srv->Waiting() == kPeers - kStacks - 1; }))
      << s.srv->Waiting();
  ASSERT_TRUE(WaitFor([&] { return gate.entered.load() == int{kStacks}; }))
      << gate.entered.load();
  EXPECT_EQ(s.srv->StackWaits(), 1u);
  EXPECT_EQ(s.srv->Admitted(), kStacks + 1);  // the one waiting for a stack holds its slot
  EXPECT_EQ(rt.Live(), kStacks + 1);
  gate.Open();
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    std::string got = peers[i]->ReadUntil("\r\n\r\ndone", 10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
  }
  EXPECT_EQ(gate.entered.load(), kPeers);
  EXPECT_LE(gate.most_inside.load(), int{kStacks});
  EXPECT_TRUE(WaitFor([&] { return s.srv->Admitted() == 0 && s.srv->Waiting() == 0; }));
}

// Connections that sent one byte of a request, many more than the slots,
// hold none: full requests on other connections are still let in and
// answered, each within the cap.
TEST(Server, OneByteSendersHoldNoSlot) {
  constexpr int kCap = 4;
  constexpr int kStalled = 50;
  constexpr int kFull = 8;
  Gate gate;
  ServerOptions o;
  o.max_tasks = kCap;
  Running s(o);
  std::vector<std::unique_ptr<RawPeer>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawPeer>(s.port()));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send("G"));
  }
  // Every one of them is being read: each holds its byte (a buffer of 2).
  ASSERT_TRUE(WaitFor([&] { return s.srv->Buffered() == 2 * kStalled; })) << s.srv->Buffered();
  EXPECT_EQ(s.srv->Admitted(), 0u);
  std::vector<std::future<std::pair<Response, errors::Error>>> full;
  for (int i = 0; i < kFull; ++i) {
    full.push_back(std::async(std::launch::async, [&] {
      return HttpDo(s.port(), MakeRequest("GET", "/hello"), 5s);
    }));
  }
  for (auto& f : full) {
    auto [res, err] = f.get();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.body(), "hi");
  }
  EXPECT_LE(s.srv->Admitted(), size_t{kCap});
  // The stalled requests still complete and are answered.
  for (auto& p : stalled) ASSERT_TRUE(p->Send("ET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (auto& p : stalled) {
    std::string got = p->ReadUntil("\r\n\r\nhi", 10s);
    EXPECT_TRUE(got.ends_with("\r\n\r\nhi")) << got;
  }
}

// A body announced as 1 MiB and sent slowly holds what has arrived, not
// what was announced; it is still read to its end.
TEST(Server, SlowBodyHoldsWhatArrivedNotItsAnnouncedLength) {
  Running s;
  RawPeer peer(s.port());
  ASSERT_TRUE(peer.connected());
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n";
  std::string sent = head;
  ASSERT_TRUE(peer.Send(head));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(peer.Send(std::string(10, 'b')));
    sent.append(10, 'b');
    ASSERT_TRUE(WaitFor([&] { return s.srv->Buffered() >= sent.size(); })) << i;
    // Header, body so far and at most a chunk for each of the two buffers.
    EXPECT_LE(s.srv->Buffered(), sent.size() + 2 * kReadChunk) << i;
  }
  ASSERT_TRUE(peer.Send(std::string((1 << 20) - 200, 'b')));
  std::string got = peer.ReadToClose(10s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with("\r\n\r\n1048576")) << got.substr(0, 200);
  EXPECT_TRUE(WaitFor([&] { return s.srv->Buffered() == 0; })) << s.srv->Buffered();
}

// Large senders over three quarters of the budget are no longer read; the
// bytes held stay within the budget and small requests still pass.
TEST(Server, ReadBudgetStopsTheLargestHolders) {
  constexpr size_t kBudget = 256 << 10;
  ServerOptions o;
  o.read_budget = kBudget;
  Running s(o);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n";
  const std::string part(100 << 10, 'b');
  std::vector<std::unique_ptr<RawPeer>> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back(std::make_unique<RawPeer>(s.port()));
    ASSERT_TRUE(big.back()->connected());
    ASSERT_TRUE(big.back()->Send(head + part));
  }
  // 300 KiB sent: the last of them stops below three quarters.
  ASSERT_TRUE(WaitFor([&] { return s.srv->HeldBack() >= 1; })) << s.srv->Buffered();
  EXPECT_LE(s.srv->Buffered(), kBudget * 3 / 4);
  std::string small_body(2000, 's');
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"get", "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "hi"},
      {"small body",
       "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2000\r\n\r\n" +
           small_body,
       "2000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = RawExchange(s.port(), tc.raw, 5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + tc.want)) << got;
  }
  EXPECT_GE(s.srv->HeldBack(), 1u);
  EXPECT_LE(s.srv->Buffered(), kBudget);
}

// A connection the budget held back is read again once bytes come back: a
// request waiting for the only slot holds more than the budget, the next
// one is not read until that request has run.
TEST(Server, HeldBackConnectionIsReadWhenBytesComeBack) {
  Gate gate;
  ServerOptions o;
  o.max_tasks = 1;
  o.read_budget = 64 << 10;
  Running s(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  RawPeer first(s.port());
  ASSERT_TRUE(first.Send("GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return gate.entered.load() == 1; }));
  // Alone in the budget, read in full although larger than the budget.
  RawPeer large(s.port());
  ASSERT_TRUE(large.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 102400\r\n\r\n" +
      std::string(100 << 10, 'l')));
  ASSERT_TRUE(WaitFor([&] { return s.srv->Waiting() == 1; }));
  RawPeer next(s.port());
  ASSERT_TRUE(next.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789"));
  ASSERT_TRUE(WaitFor([&] { return s.srv->HeldBack() == 1; }));
  EXPECT_EQ(s.srv->Waiting(), 1u);
  gate.Open();
  for (auto* p : {&first, &large, &next}) {
    std::string got = p->ReadToClose(10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }
  EXPECT_TRUE(large.ReadToClose(1s).ends_with("\r\n\r\n102400"));
  EXPECT_TRUE(next.ReadToClose(1s).ends_with("\r\n\r\n10"));
  EXPECT_EQ(s.srv->HeldBack(), 0u);
}

// At the stop every request begun before it is read, also one the budget
// holds back, and answered within the bound.
TEST(Server, ShutdownReadsRequestsTheBudgetHeldBack) {
  Gate gate;
  ServerOptions o;
  o.max_tasks = 1;
  o.read_budget = 64 << 10;
  auto s = std::make_unique<Running>(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  RawPeer first(s->port());
  ASSERT_TRUE(first.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return gate.entered.load() == 1; }));
  RawPeer large(s->port());
  ASSERT_TRUE(large.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 102400\r\n\r\n" +
                         std::string(100 << 10, 'l')));
  ASSERT_TRUE(WaitFor([&] { return s->srv->Waiting() == 1; }));
  RawPeer next(s->port());
  ASSERT_TRUE(next.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"));
  ASSERT_TRUE(WaitFor([&] { return s->srv->HeldBack() == 1; }));
  std::thread opener([&] {
    // The held-back request is read at the stop, before any slot frees.
    WaitFor([&] { return s->srv->HeldBack() == 0 && s->srv->Waiting() == 2; }, 10s);
    gate.Open();
  });
  auto err = s->srv->Shutdown(10s);
  opener.join();
  EXPECT_FALSE(err) << err.Text();
  for (auto* p : {&first, &large, &next}) {
    std::string got = p->ReadToClose(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_TRUE(next.ReadToClose(1s).ends_with("\r\n\r\n10"));
}

// A connection that ends without sending a byte, fresh or kept alive after
// an answer, runs no request.
TEST(Server, ConnectionsClosedWithoutARequestRunNothing) {
  std::atomic<int> handled{0};
  Running s({}, [&](Engine& e) {
    e.Use([&](Context& c) {
      ++handled;
      c.Next();
    });
    e.GET("/counted", [](Context& c) { c.String(200, "ok"); });
  });
  for (int i = 0; i < 20; ++i) {
    RawPeer p(s.port());
    ASSERT_TRUE(p.connected());
  }
  {
    RawPeer kept(s.port());
    ASSERT_TRUE(kept.Send("GET /counted HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string got = kept.ReadUntil("\r\n\r\nok", 5s);
    ASSERT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  }
  EXPECT_TRUE(WaitFor([&] { return s.srv->Connections() == 0; })) << s.srv->Connections();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(s.srv->Buffered(), 0u);
}

// Requests read and waiting at the cap when the stop comes are let in as
// slots free and answered within the bound.
TEST(Server, ShutdownAnswersRequestsWaitingAtTheCap) {
  constexpr int kPeers = 6;
  Gate gate;
  ServerOptions o;
  o.max_tasks = 2;
  auto s = std::make_unique<Running>(o, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      gate.Wait();
      c.String(200, "done");
    });
  });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(s->port()));
    ASSERT_TRUE(peers.back()->connected());
    ASSERT_TRUE(peers.back()->Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return s->srv->Waiting() == kPeers - 2; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  auto err = s->srv->Shutdown(10s);
  opener.join();
  EXPECT_FALSE(err) << err.Text();
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    std::string got = peers[i]->ReadToClose(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
  }
  EXPECT_LE(gate.most_inside.load(), 2);
}

// Shutdown answers every begun request with thousands of them in flight,
// each suspended in its handler.
TEST(Server, ShutdownAnswersManyRequestsInFlight) {
  int peers_n = 2000 / kScale;
  // Two descriptors per request in this process, plus some to spare.
  rlim_t fds = RaiseFdLimit(2 * static_cast<rlim_t>(peers_n) + 256);
  peers_n = std::min<int>(peers_n, static_cast<int>((fds - 256) / 2));
  ASSERT_GT(peers_n, 100);
  Gate gate;
  auto s = std::make_unique<Running>(ServerOptions{}, [&](Engine& e) {
    e.GET("/wait", [&](Context& c) {
      // Longer than the test's wait for all to enter: on a loaded run with
      // one ASan thread the first may enter a minute before the last, and
      // one that left the gate on its own would answer before the stop.
      gate.Wait(90s);
      c.String(200, "done");
    });
  });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < peers_n; ++i) {
    peers.push_back(std::make_unique<RawPeer>(s->port()));
    ASSERT_TRUE(peers.back()->connected()) << i;
    ASSERT_TRUE(peers.back()->Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return gate.entered.load() == peers_n; }, 60s)) << gate.entered;
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  auto err = s->srv->Shutdown(60s);
  opener.join();
  EXPECT_FALSE(err) << err.Text();
  int answered = 0;
  for (auto& p : peers) {
    std::string got = p->ReadToClose(10s);
    if (got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.ends_with("\r\n\r\ndone") &&
        got.find("Connection: close\r\n") != std::string::npos && p->closed())
      ++answered;
  }
  EXPECT_EQ(answered, peers_n);
  EXPECT_TRUE(WaitFor([&] { return s->srv->Connections() == 0; }));
}

// A request that waits for the only slot shows that wait in the process's
// queue total; refused requests never reach it.
TEST(Server, QueueWaitIsCounted) {
  Gate gate;
  ServerOptions o;
  o.max_tasks = 1;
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
  while (s.srv->Waiting() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  gate.Open();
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
    gate.Open();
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
  gate.Open();
  for (int i = 0; i < 5000 && !left; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(left);
  std::this_thread::sleep_for(20ms);  // the worker leaves the handler's frame
}

// A request whose first byte arrived before the stop is read to its end and
// answered, even when the rest comes after the stop began.
TEST(Server, ShutdownAnswersARequestThatBeganBeforeIt) {
  const std::string body(30, 'b');
  struct Case {
    std::string name, raw, want_body;
  } cases[] = {
      {"header unfinished", "GET /hello HTTP/1.1\r\nHost: a\r\nX-Pad: 0123456789\r\n\r\n", "hi"},
      {"body unfinished", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 30\r\n\r\n" + body,
       "30"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = std::make_unique<Running>();
    RawPeer peer(s->port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(std::string_view(tc.raw).substr(0, tc.raw.size() - 10)));
    ASSERT_TRUE(s->Accepted(1));
    std::this_thread::sleep_for(300ms);
    std::promise<errors::Error> stopped;
    std::thread stopper([&] { stopped.set_value(s->srv->Shutdown(5s)); });
    // The stop is under way once nothing new is accepted.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      refused = !RawPeer(s->port()).connected();
      if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    ASSERT_TRUE(peer.Send(std::string_view(tc.raw).substr(tc.raw.size() - 10)));
    std::string got = peer.ReadToClose(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + tc.want_body)) << got;
    EXPECT_TRUE(peer.closed());
    auto err = stopped.get_future().get();
    EXPECT_FALSE(err) << err.Text();
    stopper.join();
  }
}

// Idle connections, fresh or kept alive after an answer, are closed at
// once: the stop does not wait for them.
TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
  auto s = std::make_unique<Running>();
  RawPeer fresh(s->port());
  RawPeer kept(s->port());
  ASSERT_TRUE(fresh.connected() && kept.connected());
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string first = kept.ReadUntil("\r\n\r\nhi", 5s);
  ASSERT_NE(first.find("\r\n\r\nhi"), std::string::npos) << first;
  ASSERT_TRUE(s->Accepted(2));

  auto start = std::chrono::steady_clock::now();
  auto err = s->srv->Shutdown(20s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "waited for idle connections";
  EXPECT_EQ(fresh.ReadToClose(5s), "");
  EXPECT_TRUE(fresh.closed());
  kept.Forget();
  EXPECT_EQ(kept.ReadToClose(5s), "");
  EXPECT_TRUE(kept.closed());
}

// A request that began but never completes is dropped at the stop bound,
// and the stop reports it.
TEST(Server, ShutdownDropsAnUnfinishedRequestAtTheBound) {
  auto s = std::make_unique<Running>();
  RawPeer peer(s->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 30\r\n\r\nabc"));
  ASSERT_TRUE(s->Accepted(1));
  std::this_thread::sleep_for(50ms);  // the server has the first bytes
  auto start = std::chrono::steady_clock::now();
  auto err = s->srv->Shutdown(600ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "http: shutdown bound passed with 1 requests unanswered");
  EXPECT_GE(took, 500ms) << "the begun request was not given the bound";
  EXPECT_LT(took, 5s);
  EXPECT_EQ(peer.ReadToClose(5s), "");
  EXPECT_TRUE(peer.closed());
}

// Requests fully sent just as the stop begins, on fresh connections and on
// connections kept alive after an answer, are all answered.
TEST(Server, RequestsSentRightAtShutdownAreAllAnswered) {
  constexpr int kPeers = 32;
  auto s = std::make_unique<Running>();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(s->port()));
    ASSERT_TRUE(peers.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(peers.back()->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
      std::string got = peers.back()->ReadUntil("\r\n\r\nhi", 5s);
      ASSERT_NE(got.find("\r\n\r\nhi"), std::string::npos) << got;
      peers.back()->Forget();
    }
  }
  ASSERT_TRUE(s->Accepted(kPeers));
  const std::string req = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
  for (auto& p : peers) ASSERT_TRUE(p->Send(req));
  auto err = s->srv->Shutdown(5s);
  EXPECT_FALSE(err) << err.Text();
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    std::string got = peers[i]->ReadToClose(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n5")) << got;
  }
}

// After "100 Continue" the body is read within what remains of the read
// bound, not the much longer write bound.
TEST(Server, ExpectContinueBodyKeepsTheReadBound) {
  ServerOptions o;
  o.read_timeout = 300ms;
  o.write_timeout = 60s;
  Running s(o);
  RawPeer peer(s.port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(
      peer.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                "Content-Length: 5\r\n\r\n"));
  std::string interim = peer.ReadUntil("\r\n\r\n", 5s);
  ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  peer.Forget();
  ASSERT_TRUE(peer.Send("he"));  // and the rest never comes
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(peer.ReadToClose(20s), "");
  EXPECT_TRUE(peer.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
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
