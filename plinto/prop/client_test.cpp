#include "plinto/prop/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/testing.h"
#include "pkg/task/sync.h"
#include "pkg/time/clock.h"
#include "plinto/prop/console.h"
#include "testing/propsrv/propsrv.h"

namespace plinto::prop {
namespace {

using namespace std::chrono_literals;
using sharesrv::testing::PropServer;
using sharesrv::testing::ReplyForm;
using Clock = std::chrono::steady_clock;
namespace task = sharesrv::task;

Config Settings(const PropServer& srv) {
  Config c;
  c.Addr = srv.Addr();
  c.RequestTimeout = 2;
  c.RetryConnInterval = 1;
  c.Heartbeat = 30;
  return c;
}

// Collects the lines of the prop client's console logger.
class ConsoleLines {
 public:
  ConsoleLines() {
    console::SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~ConsoleLines() { console::SetOutputForTest(nullptr); }
  // The lines that end with `msg`.
  std::vector<std::string> Ending(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.ends_with(std::string("\t") + std::string(msg) + "\n")) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::unique_ptr<Client> Connect(Config cfg) {
  auto [c, err] = Client::New(cfg);
  EXPECT_FALSE(err) << err.Text();
  return std::move(c);
}

// Starts callers on plain threads, or as tasks on a runtime of one thread
// (where a caller that blocked its thread would stop every other one).
class Callers {
 public:
  explicit Callers(bool on_tasks) {
    // No hand-over: the premise is one thread running one task at a time.
    if (on_tasks)
      rt_ = std::make_unique<task::Runtime>(
          task::RuntimeOptions{.threads = 1, .handover_after = task::Clock::duration::zero()});
  }
  ~Callers() { Join(); }
  void Start(std::function<void()> fn) {
    if (rt_) {
      rt_->Spawn([this, fn = std::move(fn)] {
        fn();
        ended_.fetch_add(1);
      });
    } else {
      threads_.emplace_back(std::move(fn));
    }
    ++started_;
  }
  // On tasks: another task still runs while the callers wait.
  bool ThreadFree() {
    if (!rt_) return true;
    task::Event ran;
    rt_->Spawn([&] { ran.Set(); });
    return ran.WaitUntil(Clock::now() + 10s);
  }
  // Waits for every caller (bounded on tasks: a stuck one fails the test).
  // The runtime itself goes with this object: destroy the client first, so
  // that its loop thread has let go of every waker of these tasks.
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (!rt_ || joined_) return;
    joined_ = true;
    for (auto until = Clock::now() + 60s; ended_.load() < started_ && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ended_.load(), started_);
    EXPECT_FALSE(rt_->Shutdown(10s));
  }

 private:
  std::unique_ptr<task::Runtime> rt_;
  std::vector<std::thread> threads_;
  int started_ = 0;  // caller's thread only
  bool joined_ = false;
  std::atomic<int> ended_{0};
};

TEST(Client, ActionRoundTrip) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  Config cfg = Settings(srv);
  cfg.Heartbeat = 0;
  cfg.MaxConcurrentRequests = 0;
  auto [c, err] = Client::New(cfg);
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.Heartbeat, 10);  // defaults written back
  EXPECT_EQ(cfg.MaxConcurrentRequests, 2048);

  Result r = c->Action("award", 42, {{1001, 5}, {1002, 0}}, 0, {"a", "b"});
  EXPECT_TRUE(r.IsOK()) << r.Err.Text();
  EXPECT_EQ(r.Data, (PropMap{{1001, 5}, {1002, 0}}));
  auto got = srv.Actions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_id, MsgIDOpPropWithoutKey);
  EXPECT_EQ(got[0].user_id, 42u);
  EXPECT_EQ(got[0].op_type, "award");
  EXPECT_EQ(got[0].ext, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(got[0].request_id.size(), 32u);

  r = c->ActionWithSession("award", 42, 9, "00112233445566778899aabbccddeeff", {{1, 1}}, 0, {});
  EXPECT_TRUE(r.IsOK());
  EXPECT_EQ(srv.Actions().back().hall_id, 9u);

  struct Code {
    int8_t code;
    bool ok;
    const char* err;
  };
  for (Code k : {Code{7, true, ""}, Code{3, false, "invalid session"}, Code{9, false, ""}}) {
    srv.SetCode(k.code);
    r = c->Action("award", 1, {{1, 1}}, 0, {});
    EXPECT_EQ(r.Code, k.code);
    EXPECT_EQ(r.IsOK(), k.ok);
    EXPECT_EQ(r.Err.Text(), k.err);
  }
  srv.SetCode(0);
  srv.SetReplyEntries(std::vector<std::pair<int32_t, int64_t>>{{5, 50}, {6, 60}});
  EXPECT_EQ(c->GetOnlineProps(1, {5, 7}), (PropMap{{5, 50}, {6, 60}, {7, 0}}));
  EXPECT_EQ(srv.Actions().back().op_type, "getdata");
  EXPECT_EQ(srv.Actions().back().options, 1);
}

TEST(Client, RepliesInOtherForms) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  auto c = Connect(Settings(srv));
  for (ReplyForm f : {ReplyForm::kSplit, ReplyForm::kCompressed}) {
    srv.SetReplyForm(f);
    Result r = c->Action("award", 3, {{8, 80}, {9, 90}}, 0, {});
    EXPECT_TRUE(r.IsOK()) << r.Err.Text();
    EXPECT_EQ(r.Data, (PropMap{{8, 80}, {9, 90}}));
  }
}

TEST(Client, RefusedAndMalformed) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  auto c = Connect(Settings(srv));
  PropMap eleven;
  for (int i = 1; i <= 11; ++i) eleven[i] = i;
  Result r = c->Action("award", 1, eleven, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err.Text(), "too many prop entries: 11, at most 10");
  EXPECT_EQ(srv.ActionCount(), 0u);

  // A reply that ends before its code never counts as granted.
  srv.SetReplyBody([](const sharesrv::testing::ReceivedAction& a) {
    return std::string(4, '\0') + std::string("\1\0\0\0", 4) + a.request_id + std::string(4, '\0');
  });
  r = c->Action("award", 1, {{1, 1}}, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_FALSE(r.IsOK());
  EXPECT_EQ(r.Err.Text(), "malformed reply: 44 bytes end before the result code");
}

TEST(Client, LateAndUnknownRepliesAreDropped) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  Config cfg = Settings(srv);
  cfg.RequestTimeout = 1;
  auto c = Connect(cfg);
  srv.SetDelay(1500ms);
  auto start = Clock::now();
  Result r = c->Action("award", 1, {{1, 1}}, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err, ErrTimeout);
  EXPECT_GE(Clock::now() - start, 900ms);
  srv.SetDelay(0ms);
  std::this_thread::sleep_for(700ms);  // the late reply arrives and is dropped
  srv.SetReplyBody([](const sharesrv::testing::ReceivedAction& a) {
    return sharesrv::testing::BuildReplyBody(std::string(32, 'f'), 0, {});
  });
  r = c->Action("award", 1, {{1, 1}}, 0, {});  // answered with an unknown id
  EXPECT_EQ(r.Err, ErrTimeout);
  srv.SetReplyBody(nullptr);
  r = c->Action("award", 1, {{1, 1}}, 0, {});
  EXPECT_TRUE(r.IsOK());
  EXPECT_FALSE(c->IsClosed());
}

TEST(Client, ConcurrentActionsAnsweredOutOfOrder) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  srv.SetBatch(16);
  Config cfg = Settings(srv);
  cfg.RequestTimeout = 20;
  auto c = Connect(cfg);
  constexpr int kActions = 500;
  std::atomic<int> matched{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kActions; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      int32_t id = t + 1;
      Result r = c->Action("award", static_cast<uint32_t>(id), {{id, -id}}, 0, {});
      if (r.IsOK() && r.Data == PropMap{{id, -id}}) matched.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(matched.load(), kActions);
  EXPECT_EQ(srv.ActionCount(), size_t(kActions));
}

// A peer that stops reading fills the socket buffers and the send queue;
// callers waiting for room return as soon as the connection goes away. On
// tasks, the waits for room leave the runtime's one thread free.
TEST(Client, WaitingForRoomEndsWithTheConnection) {
  for (bool on_tasks : {false, true}) {
    SCOPED_TRACE(on_tasks ? "tasks" : "threads");
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    int small = 4096;
    ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

    Config cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    cfg.MaxConcurrentRequests = 1;
    cfg.TcpWriteBufSize = 4096;
    // Far above how long starting the callers takes (seconds under
    // ThreadSanitizer): no caller may end by its own time-out here.
    cfg.RequestTimeout = 120;
    cfg.RetryConnInterval = 30;
    auto c = Connect(cfg);
    int peer = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    constexpr int kCallers = 300;
    std::atomic<int> started{0}, done{0}, closed{0};
    Callers callers(on_tasks);
    for (int t = 0; t < kCallers; ++t) {
      callers.Start([&] {
        started.fetch_add(1);
        Result r = c->Action("award", 1, {{1, 1}}, 0, {std::string(60, 'e'), std::string(60, 'f')});
        if (r.Err == ErrClosed) closed.fetch_add(1);
        done.fetch_add(1);
      });
    }
    for (auto until = Clock::now() + 60s; started.load() < kCallers && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(started.load(), kCallers);
    EXPECT_TRUE(callers.ThreadFree());
    EXPECT_EQ(done.load(), 0);  // all stuck: on the wire, in the queue or waiting for room
    auto start = Clock::now();
    ::close(peer);
    ::close(lfd);
    callers.Join();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(closed.load(), kCallers);
    c.reset();
  }
}

// Actions from many tasks on one runtime thread are all in flight at once:
// each waits for its reply suspended, and the thread runs other tasks.
TEST(Client, ActionsOnTasksDoNotHoldTheirThread) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  srv.SetHold(true);
  Config cfg = Settings(srv);
  cfg.RequestTimeout = 120;  // no time-out while the tasks start
  std::unique_ptr<Client> c;
  errors::Error dial_err;
  task::Event dialled;
  Callers callers(/*on_tasks=*/true);
  // Dialled from a task too.
  callers.Start([&] {
    auto [client, err] = Client::New(cfg);
    c = std::move(client);
    dial_err = err;
    dialled.Set();
  });
  ASSERT_TRUE(dialled.WaitUntil(Clock::now() + 10s));
  ASSERT_FALSE(dial_err) << dial_err.Text();

  constexpr int kActions = 200;
  std::atomic<int> done{0}, matched{0};
  for (int t = 0; t < kActions; ++t) {
    callers.Start([&, t] {
      int32_t id = t + 1;
      Result r = c->Action("award", static_cast<uint32_t>(id), {{id, 10 * id}}, 0, {});
      if (r.IsOK() && r.Data == PropMap{{id, 10 * id}}) matched.fetch_add(1);
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(srv.WaitFor([&] { return srv.ActionCount() == size_t(kActions); }, 60s))
      << srv.ActionCount();
  EXPECT_TRUE(callers.ThreadFree());
  EXPECT_EQ(done.load(), 0);
  srv.Release();
  callers.Join();
  EXPECT_EQ(matched.load(), kActions);
  c.reset();
}

// Time-outs and the loss of the connection end suspended actions with the
// same outcomes as blocked threads get.
TEST(Client, TimeoutsAndLossOnTasks) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  Config cfg = Settings(srv);
  cfg.RequestTimeout = 1;
  auto c = Connect(cfg);
  srv.SetSilent(true);
  constexpr int kActions = 20;
  std::atomic<int> timeouts{0};
  {
    Callers callers(/*on_tasks=*/true);
    auto start = Clock::now();
    for (int t = 0; t < kActions; ++t) {
      callers.Start([&] {
        Result r = c->Action("award", 1, {{1, 1}}, 0, {});
        if (r.Code == -1 && r.Err == ErrTimeout && !r.Unsent) timeouts.fetch_add(1);
      });
    }
    callers.Join();
    EXPECT_GE(Clock::now() - start, 900ms);
  }
  EXPECT_EQ(timeouts.load(), kActions);
  EXPECT_FALSE(c->IsClosed());

  cfg.RequestTimeout = 120;
  auto lost = Connect(cfg);
  std::atomic<int> closed{0};
  Callers callers(/*on_tasks=*/true);
  size_t before = srv.ActionCount();
  for (int t = 0; t < kActions; ++t) {
    callers.Start([&] {
      Result r = lost->Action("award", 1, {{1, 1}}, 0, {});
      if (r.Err == ErrClosed && !r.Unsent) closed.fetch_add(1);
    });
  }
  ASSERT_TRUE(srv.WaitFor([&] { return srv.ActionCount() == before + kActions; }, 30s));
  srv.CloseConnections();
  callers.Join();
  EXPECT_EQ(closed.load(), kActions);  // "client has closed", and it may have applied
  lost.reset();
}

TEST(Client, LossFailsWaitersAndReconnects) {
  ConsoleLines console;
  sharesrv::log::CaptureForTest json_log;
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  auto c = Connect(Settings(srv));
  srv.SetSilent(true);
  Result waiting;
  std::thread t([&] { waiting = c->Action("award", 1, {{1, 1}}, 0, {}); });
  ASSERT_TRUE(srv.WaitFor([&] { return srv.ActionCount() == 1; }, 2s));
  auto lost_at = Clock::now();
  srv.CloseConnections();
  t.join();
  EXPECT_LT(Clock::now() - lost_at, 900ms);
  EXPECT_EQ(waiting.Code, -1);
  EXPECT_EQ(waiting.Err.Text(), "client has closed");
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(c->Action("award", 1, {{1, 1}}, 0, {}).Err, ErrClosed);

  ASSERT_TRUE(srv.WaitFor([&] { return srv.Connections() == 2; }, 3s));
  auto took = Clock::now() - lost_at;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  srv.SetSilent(false);
  ASSERT_TRUE(srv.WaitFor([&] { return !c->IsClosed(); }, 1s));
  EXPECT_TRUE(c->Action("award", 1, {{1, 1}}, 0, {}).IsOK());
  // The client's own lines go to its console logger, not the service's log.
  auto lost = console.Ending("reconnection...");
  auto back = console.Ending("reconnection successfully");
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(lost[0].find("\tINFO\tprop/client.cpp:"), std::string::npos) << lost[0];
  EXPECT_NE(back[0].find("\tINFO\tprop/client.cpp:"), std::string::npos) << back[0];
  EXPECT_TRUE(json_log.Lines().empty());

  // A malformed frame drops the connection too.
  srv.SendRaw(std::string("\x09\x00\x01\x00\x00\x00\x00\x0c\x00", 9));
  ASSERT_TRUE(srv.WaitFor([&] { return srv.Connections() == 3; }, 3s));
}

TEST(Client, CloseStopsReconnection) {
  auto srv = std::make_unique<PropServer>();
  ASSERT_FALSE(srv->Start());
  int port = srv->Port();
  auto c = Connect(Settings(*srv));
  srv.reset();                          // the service goes away; the client starts reconnecting
  std::this_thread::sleep_for(1300ms);  // at least one failed attempt
  c->Close();
  PropServer again;
  ASSERT_FALSE(again.Start(port));
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(again.Connections(), 0);
  EXPECT_EQ(c->Action("award", 1, {{1, 1}}, 0, {}).Err, ErrClosed);
}

TEST(Client, KeepAlives) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  Config cfg = Settings(srv);
  cfg.Heartbeat = 1;
  auto c = Connect(cfg);
  auto start = Clock::now();
  ASSERT_TRUE(srv.WaitFor([&] { return srv.KeepAlives() == 1; }, 2s));
  EXPECT_GE(Clock::now() - start, 900ms);
  ASSERT_TRUE(srv.WaitFor([&] { return srv.KeepAlives() == 2; }, 2s));
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_LT(c->CurrentSocket()->Delay(), 500u);
  EXPECT_EQ(srv.Connections(), 1);

  // Without echoes: one keep-alive, then the connection counts as lost
  // after MaxKeepAliveMisses silent intervals and is dialled again.
  srv.SetEchoKeepAlive(false);
  int before = srv.KeepAlives();
  ASSERT_TRUE(srv.WaitFor([&] { return srv.Connections() == 2; }, 6s));
  EXPECT_EQ(srv.KeepAlives(), before + 1);
}

// Silence inside a frame is a lost connection, never a keep-alive that
// would leave the stream mid-frame.
TEST(Client, SilenceInsideAFrame) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  Config cfg = Settings(srv);
  cfg.Heartbeat = 1;
  auto c = Connect(cfg);
  ASSERT_TRUE(
      srv.WaitFor([&] { return srv.Connections() == 1; }, 1s));  // accepted: SendRaw reaches it
  srv.SendRaw(
      std::string("\x64\x00\xa2\x0f\x00\x00\x00\x08"
                  "abc",
                  11));  // 100-byte frame, 11 sent
  auto start = Clock::now();
  ASSERT_TRUE(srv.WaitFor([&] { return srv.Connections() == 2; }, 4s));
  EXPECT_GE(Clock::now() - start, 1800ms);  // lost after ~1 s, dialled again ~1 s later
  EXPECT_EQ(srv.KeepAlives(), 0);
}

// The keep-alive time base restarts before its 32-bit count runs out.
TEST(Client, KeepAliveTimeBaseRestarts) {
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  auto base = sharesrv::time::Now();
  std::atomic<int64_t> shift_ms{0};
  sharesrv::time::SetNowForTest([&] { return base + std::chrono::milliseconds(shift_ms.load()); });
  Config cfg = Settings(srv);
  cfg.Heartbeat = 1;
  auto c = Connect(cfg);
  shift_ms = 3000000;
  ASSERT_TRUE(srv.WaitFor([&] { return srv.KeepAlives() == 1; }, 2s));
  shift_ms = 4000000001LL;
  ASSERT_TRUE(srv.WaitFor([&] { return srv.KeepAlives() == 2; }, 2s));
  sharesrv::time::SetNowForTest(nullptr);
  auto bodies = srv.KeepAliveBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].size(), 8u);
  EXPECT_EQ(detail::GetLE(bodies[0], 0, 4), 3000000u);
  EXPECT_EQ(detail::GetLE(bodies[1], 0, 4), 0u);
  EXPECT_LT(detail::GetLE(bodies[1], 4, 4), 1000u);  // the measured round trip of the first
}

TEST(DefaultClient, ServiceDownAtStart) {
  ResetDefaultClientForTest();
  PropServer probe;
  ASSERT_FALSE(probe.Start());
  Config cfg;
  cfg.Addr = probe.Addr();
  probe.Stop();
  auto err = InitClient(cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to dial addr: 127.0.0.1:")) << err.Text();
  Result r = Action("award", 1, {{1, 1}}, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err, ErrClosed);
  EXPECT_FALSE(InitClient(cfg));  // not retried
  EXPECT_EQ(Action("award", 1, {{1, 1}}, 0, {}).Err, ErrClosed);
  ResetDefaultClientForTest();

  cfg.Addr = "127.0.0.1";
  EXPECT_TRUE(InitClient(cfg).Text().starts_with("failed to resolve center address: "));
  ResetDefaultClientForTest();
}

TEST(DefaultClient, Grants) {
  ResetDefaultClientForTest();
  PropServer srv;
  ASSERT_FALSE(srv.Start());
  Config cfg = Settings(srv);
  ASSERT_FALSE(InitClient(cfg));
  EXPECT_TRUE(Action("award", 1, {{1, 1}}, 0, {}).IsOK());
  ResetDefaultClientForTest();
}

}  // namespace
}  // namespace plinto::prop
