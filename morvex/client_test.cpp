#include "morvex/client.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "morvex/balancer.h"
#include "morvex/errors.h"
#include "morvex/server.h"
#include "morvex/test_util.h"
#include "pkg/task/task.h"
#include "pkg/time/clock.h"
#include "pkg/waits/waits.h"

namespace morvex {
namespace {

namespace task = sharesrv::task;
using google::protobuf::BytesValue;
using google::protobuf::StringValue;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct EmptyReply {};

struct CountingEchoService {
  errors::Error Say(const Context& ctx, const StringValue& arg, StringValue* reply) {
    reply->set_value(arg.value() + GetMeta(ctx, "appid"));
    return {};
  }
  errors::Error Fail(const Context&, const StringValue& arg, StringValue*) {
    return errors::New("boom " + arg.value());
  }
  errors::Error Count(const Context&, const StringValue&, EmptyReply*) {
    ++counted;
    return {};
  }
  std::atomic<int> counted{0};
};

// Records the number and peer of every frame the server handles.
class SeenFilter : public ServerFilter {
 public:
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](Context& ctx, Message& req, Message& resp, Transporter& tr) {
      {
        std::lock_guard lock(mu);
        seqs.push_back(req.header.Seq);
        types.push_back(req.header.Type);
        peers.insert(tr.RemoteAddr());
      }
      next(ctx, req, resp, tr);
    };
  }
  std::mutex mu;
  std::vector<uint64_t> seqs;
  std::vector<uint32_t> types;
  std::set<std::string> peers;
};

StringValue Text(std::string s) {
  StringValue v;
  v.set_value(std::move(s));
  return v;
}

// A peer that answers every request `delay` after it arrived, and counts the
// requests it holds at once. With `hold_for` it holds each reply until that
// many requests came in all (at most 20 s), so a slow sanitizer run that
// sends them over longer than `delay` still shows them in flight together.
// One event-loop thread of its own.
class DelayedPeer {
 public:
  explicit DelayedPeer(std::chrono::milliseconds delay, int hold_for = 0)
      : delay_(delay),
        hold_for_(hold_for),
        acceptor_(io_, Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~DelayedPeer() {
    io_.stop();
    loop_.join();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int MostAtOnce() const { return most_.load(); }
  int Connections() const { return connections_.load(); }

 private:
  using Tcp = boost::asio::ip::tcp;
  struct Session {
    explicit Session(Tcp::socket s) : socket(std::move(s)) {}
    Tcp::socket socket;
    tcp::FrameReader reader;
    std::vector<char> buf = std::vector<char>(64 << 10);
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket s) {
      if (ec) return;
      ++connections_;
      Read(std::make_shared<Session>(std::move(s)));
      Accept();
    });
  }
  void Read(std::shared_ptr<Session> ss) {
    ss->socket.async_read_some(boost::asio::buffer(ss->buf),
                               [this, ss](boost::system::error_code ec, size_t n) {
                                 if (ec) return;
                                 ss->reader.Feed({ss->buf.data(), n});
                                 Message m;
                                 errors::Error err;
                                 while (ss->reader.Next(m, err) == tcp::FrameReader::kFrame)
                                   Answer(ss, m);
                                 if (!err) Read(ss);
                               });
  }
  void Answer(const std::shared_ptr<Session>& ss, const Message& req) {
    ++arrived_;
    int now = ++in_flight_;
    for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
    }
    Message resp = CloneMessage(req);
    resp.header.Type = MessageTypeResponse;
    resp.Data = Text("slow").SerializeAsString();
    auto out = std::make_shared<std::string>();
    EXPECT_FALSE(tcp::AppendFrame(resp, *out));
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay_);
    Reply(ss, out, timer, Clock::now() + 20s);
  }
  void Reply(std::shared_ptr<Session> ss, std::shared_ptr<std::string> out,
             std::shared_ptr<boost::asio::steady_timer> timer, Clock::time_point hold_until) {
    timer->async_wait([this, ss, out, timer, hold_until](boost::system::error_code ec) {
      if (ec) return;
      if (arrived_ < hold_for_ && Clock::now() < hold_until) {
        timer->expires_after(10ms);
        Reply(ss, out, timer, hold_until);
        return;
      }
      --in_flight_;
      boost::asio::write(ss->socket, boost::asio::buffer(*out), ec);
    });
  }

  std::chrono::milliseconds delay_;
  int hold_for_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::thread loop_;
  int arrived_ = 0;  // loop thread only
  std::atomic<int> in_flight_{0}, most_{0}, connections_{0};
};

// Runs `fn` as a task of a runtime on one thread beside a second task that
// ticks every 10 ms, and gives fn's result with the ticks made meanwhile: a
// wait that blocked the thread instead of suspending the task leaves at
// most one tick.
template <typename Fn>
auto OnOneThreadTask(Fn fn) -> std::pair<decltype(fn()), int> {
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  std::optional<decltype(fn())> result;
  std::atomic<bool> done{false};
  std::atomic<int> ticks{0};
  rt.Spawn([&] {
    result.emplace(fn());
    done = true;
  });
  rt.Spawn([&] {
    while (!done) {
      ++ticks;
      task::SleepFor(10ms);
    }
  });
  EXPECT_FALSE(rt.Shutdown(60s));
  return {*result, ticks.load()};
}

class ClientTest : public testutil::FrameworkTest {
 protected:
  void StartServer() {
    auto [s, err] = NewServer("echo", {});
    ASSERT_FALSE(err);
    server = std::move(s);
    seen = std::make_shared<SeenFilter>();
    server->AddFilter(seen);
    ASSERT_FALSE(server->Register(
        &svc, {Method("Say", &CountingEchoService::Say), Method("Fail", &CountingEchoService::Fail),
               Method("Count", &CountingEchoService::Count)}));
    ASSERT_FALSE(server->Start("tcp", ":0"));
  }
  size_t Peers() {
    std::lock_guard lock(seen->mu);
    return seen->peers.size();
  }

  CountingEchoService svc;
  std::shared_ptr<SeenFilter> seen;
  std::unique_ptr<Server> server;
};

TEST_F(ClientTest, CallsWithMetadataAndNumbersFromOne) {
  StartServer();
  Client client({.DisableHeartbeat = true});
  StringValue reply;
  auto ctx = SetMeta(WithTimeout(Background(), 2s), "appid", "-wx");
  ASSERT_FALSE(client.Call(ctx, "echo.Say", Text("a"), &reply));
  EXPECT_EQ(reply.value(), "a-wx");
  ASSERT_FALSE(client.Call(Background(), "echo.Say", Text("b"), &reply));
  EXPECT_EQ(reply.value(), "b");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->seqs, (std::vector<uint64_t>{1, 2}));
}

TEST_F(ClientTest, ServiceErrorKeepsTheConnection) {
  StartServer();
  Client client({.DisableHeartbeat = true});
  StringValue reply;
  auto r = client.CallWithResult(WithTimeout(Background(), 2s), "echo.Fail", Text("x"), &reply);
  EXPECT_EQ(r.err.Text(), "boom x");
  EXPECT_TRUE(r.service_error);
  ASSERT_FALSE(client.Call(WithTimeout(Background(), 2s), "echo.Say", Text("y"), &reply));
  EXPECT_EQ(Peers(), 1u);
}

TEST_F(ClientTest, SelectionFailures) {
  Client client;
  StringValue reply;
  EXPECT_EQ(client.Call(Background(), "nodot", Text(""), &reply).Text(),
            "morvex.client.selectClient: service.method request ill-formed: nodot");
  EXPECT_EQ(client.Call(Background(), "echo.Say", Text(""), &reply), ErrServiceListEmpty);
  EXPECT_EQ(client.Go(Background(), "echo.Say", Text(""), std::make_shared<StringValue>()).second,
            ErrServiceListEmpty);

  // A refused dial leaves no entry behind: the next call dials again.
  std::string addr;
  {
    testutil::RawListener gone;
    addr = gone.Addr();
  }
  registry->Set("echo", addr);
  for (int i = 0; i < 2; ++i) {
    auto err = client.Call(WithTimeout(Background(), 2s), "echo.Say", Text(""), &reply);
    EXPECT_TRUE(err.Text().starts_with("failed to create base client: dial tcp " + addr + ": "))
        << err.Text();
  }
}

TEST_F(ClientTest, SilentPeerTimesOutDropsTheConnectionAndRedials) {
  testutil::RawListener peer_side;
  registry->Set("echo", peer_side.Addr());
  Client client({.DisableHeartbeat = true});
  auto waiting = client.Go(Background(), "echo.Say", Text("go"), std::make_shared<StringValue>());
  ASSERT_FALSE(waiting.second);
  auto first = peer_side.Accept();
  StringValue reply;
  namespace waits = sharesrv::waits;
  waits::Total waited = waits::Read(waits::Kind::kRPC);
  auto start = Clock::now();
  auto err = client.Call(WithTimeout(Background(), 200ms), "echo.Say", Text("x"), &reply);
  auto took = Clock::now() - start;
  EXPECT_EQ(err, ErrClientRequestTimeout);
  EXPECT_EQ(waits::Read(waits::Kind::kRPC).count, waited.count + 1);
  EXPECT_GE(waits::Read(waits::Kind::kRPC).time - waited.time, 200ms);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
  ASSERT_TRUE(waiting.first->Wait(Clock::now() + 2s));
  EXPECT_EQ(waiting.first->Error(), ErrShutdown)
      << "the dropped connection fails the calls waiting on it";
  EXPECT_FALSE(first.Read().second);
  EXPECT_FALSE(first.Read().second);
  EXPECT_EQ(first.Read().second, tcp::ErrEndOfStream)
      << "after the two requests the connection is closed";

  auto again = std::async(std::launch::async, [&] {
    return client.Call(WithTimeout(Background(), 2s), "echo.Say", Text("y"), &reply);
  });
  auto second = peer_side.Accept();
  auto [req, rerr] = second.Read();
  ASSERT_FALSE(rerr);
  EXPECT_EQ(req.header.Seq, 1u) << "a new connection counts from 1";
  Message resp = CloneMessage(req);
  resp.header.Type = MessageTypeResponse;
  resp.Data = Text("late but fine").SerializeAsString();
  second.Send(resp);
  EXPECT_FALSE(again.get());
  EXPECT_EQ(reply.value(), "late but fine");
}

TEST_F(ClientTest, PeerCloseFailsWaitingCallsWithUnexpectedEOF) {
  testutil::RawListener peer_side;
  registry->Set("echo", peer_side.Addr());
  Client client({.DisableHeartbeat = true});
  StringValue reply;
  auto call = std::async(std::launch::async, [&] {
    return client.Call(WithTimeout(Background(), 2s), "echo.Say", Text("x"), &reply);
  });
  auto peer = peer_side.Accept();
  ASSERT_FALSE(peer.Read().second);
  peer.Close();
  EXPECT_EQ(call.get().Text(), "unexpected EOF");
  auto next = std::async(std::launch::async, [&] {
    return client.Call(WithTimeout(Background(), 300ms), "echo.Say", Text("x"), &reply);
  });
  EXPECT_TRUE(peer_side.Pending()) << "the next call dials anew";
  (void)next.get();
}

TEST_F(ClientTest, ConcurrentFirstCallsDialOnce) {
  StartServer();
  Client client({.DisableHeartbeat = true});
  std::vector<std::future<errors::Error>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      StringValue reply;
      return client.Call(WithTimeout(Background(), 2s), "echo.Say", Text("x"), &reply);
    }));
  }
  for (auto& c : calls) EXPECT_FALSE(c.get());
  EXPECT_EQ(Peers(), 1u);
}

TEST_F(ClientTest, GoSendsDespiteAPastDeadlineAndIgnoreReplyCompletesAtOnce) {
  StartServer();
  Client client({.DisableHeartbeat = true});
  auto reply = std::make_shared<StringValue>();
  auto [call, err] =
      client.Go(WithDeadline(Background(), Clock::now() - 1s), "echo.Say", Text("go"), reply);
  ASSERT_FALSE(err);
  ASSERT_TRUE(call->Wait(Clock::now() + 2s));
  EXPECT_FALSE(call->Error());
  EXPECT_EQ(reply->value(), "go");

  auto ctx = WithIgnoreReply(Background());
  EmptyReply none;
  EXPECT_FALSE(client.Call(ctx, "echo.Count", Text(""), &none));
  auto [quiet, gerr] = client.Go(ctx, "echo.Count", Text(""), std::make_shared<EmptyReply>());
  ASSERT_FALSE(gerr);
  EXPECT_TRUE(quiet->Completed());
  for (int i = 0; i < 200 && svc.counted.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(svc.counted.load(), 2);
}

TEST_F(ClientTest, ACompletionMayStartTheNextGoButNeverWaits) {
  StartServer();
  // The first Go dials; a loaded run's loopback dial may outlast Go's
  // default wait for it.
  Client client({.DisableHeartbeat = true, .GoDialWait = 30s});
  std::promise<std::pair<errors::Error, errors::Error>> chained;
  auto [call, err] =
      client.Go(Background(), "echo.Say", Text("1"), std::make_shared<StringValue>(), [&](Call&) {
        StringValue reply;
        auto call_err = client.Call(Background(), "echo.Say", Text("2"), &reply);
        auto [next, go_err] =
            client.Go(Background(), "echo.Say", Text("3"), std::make_shared<StringValue>());
        chained.set_value({call_err, go_err});
      });
  ASSERT_FALSE(err) << err.Text();
  auto fut = chained.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto [call_err, go_err] = fut.get();
  EXPECT_EQ(call_err.Text(), "morvex.client: cannot wait on an event-loop thread of the client");
  EXPECT_FALSE(go_err);
}

TEST_F(ClientTest, UnansweredGoExpiresAndALateReplyIsAPendingMiss) {
  testutil::RawListener peer_side;
  registry->Set("echo", peer_side.Addr());
  // The first Go dials; a loaded run's loopback dial may outlast Go's
  // default wait for it.
  Client client({.DisableHeartbeat = true, .GoDialWait = 30s, .GoExpiry = 100ms});
  std::promise<errors::Error> done;
  auto [call, err] = client.Go(Background(), "echo.Say", Text("x"), std::make_shared<StringValue>(),
                               [&](Call& c) { done.set_value(c.Error()); });
  ASSERT_FALSE(err) << err.Text();
  auto peer = peer_side.Accept();
  auto [req, rerr] = peer.Read();
  ASSERT_FALSE(rerr);
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ErrClientRequestTimeout);
  Message resp = CloneMessage(req);
  resp.header.Type = MessageTypeResponse;
  resp.header.Error = "too late";
  peer.Send(resp);
  EXPECT_TRUE(logs->WaitFor("morvex.baseClient.recvLoop: pending miss: 1 echo.Say, " +
                            peer_side.Addr() + ", error: too late"));
}

TEST_F(ClientTest, HeartbeatsAreSentAndAnUnansweredOneClosesTheConnection) {
  StartServer();
  {
    // A heartbeat unanswered within one interval closes the connection; the
    // server answers each on a task of its own, which a loaded sanitizer
    // run may start only after tens of milliseconds.
    Client client({.HeartbeatInterval = 250ms});
    StringValue reply;
    ASSERT_FALSE(client.Call(WithTimeout(Background(), 2s), "echo.Say", Text("x"), &reply));
    // Two intervals at least; a loaded sanitizer run may need longer.
    std::this_thread::sleep_for(500ms);
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(seen->mu);
        if (std::count(seen->types.begin(), seen->types.end(), MessageTypeHeartbeat) >= 2) break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  {
    std::lock_guard lock(seen->mu);
    EXPECT_GE(std::count(seen->types.begin(), seen->types.end(), MessageTypeHeartbeat), 2);
    // A heartbeat may overtake the call on a slow run: numbers start at 1
    // whichever of them took it.
    EXPECT_EQ(*std::min_element(seen->seqs.begin(), seen->seqs.end()), 1u);
  }

  testutil::RawListener silent;
  registry->Set("echo", silent.Addr());
  Client client({.HeartbeatInterval = 30ms});
  auto [call, err] =
      client.Go(Background(), "echo.Say", Text("x"), std::make_shared<StringValue>());
  ASSERT_FALSE(err);
  auto peer = silent.Accept();
  EXPECT_TRUE(logs->WaitFor("failed to sent heartbeat: client request timeout"));
  ASSERT_TRUE(call->Wait(Clock::now() + 2s));
  EXPECT_EQ(call->Error(), ErrShutdown);
}

TEST_F(ClientTest, BaseClientCloseTwiceAndClientClose) {
  StartServer();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    auto [bc, err] =
        BaseClient::Dial(io, server->Addr(), {.DisableHeartbeat = true}, Clock::now() + 2s);
    ASSERT_FALSE(err);
    StringValue in = Text("x"), out;
    EXPECT_FALSE(
        bc->Call(Background(), "echo.Say", Body::Of(&std::as_const(in)), Body::Of(&out)).err);
    EXPECT_EQ(
        bc->Call(Background(), "nodot", Body::Of(&std::as_const(in)), Body::Of(&out)).err.Text(),
        "morvex.baseClient.send: service.method request ill-formed: nodot");
    EXPECT_FALSE(bc->Close());
    EXPECT_EQ(bc->Close(), ErrShutdown);
    EXPECT_EQ(bc->Call(Background(), "echo.Say", Body::Of(&std::as_const(in)), Body::Of(&out)).err,
              ErrShutdown);
  }
  guard.reset();
  loop.join();

  Client client({.DisableHeartbeat = true});
  StringValue reply;
  ASSERT_FALSE(client.Call(Background(), "echo.Say", Text("x"), &reply));
  client.Close();
  EXPECT_EQ(registry->stops, 1);
  EXPECT_EQ(client.Call(Background(), "echo.Say", Text("x"), &reply), ErrShutdown);
}

TEST_F(ClientTest, UndecodableReplyFailsTheCallAndTheConnection) {
  testutil::RawListener peer_side;
  registry->Set("echo", peer_side.Addr());
  Client client({.DisableHeartbeat = true});
  auto other = client.Go(Background(), "echo.Say", Text("other"), std::make_shared<StringValue>());
  ASSERT_FALSE(other.second);
  auto peer = peer_side.Accept();
  auto [first, err1] = peer.Read();
  ASSERT_FALSE(err1);
  StringValue reply;
  auto call = std::async(std::launch::async, [&] {
    return client.Call(WithTimeout(Background(), 2s), "echo.Say", Text("x"), &reply);
  });
  auto [req, err2] = peer.Read();
  ASSERT_FALSE(err2);
  Message resp = CloneMessage(req);
  resp.header.Type = MessageTypeResponse;
  resp.Data = "\x0a\x09";
  peer.Send(resp);
  EXPECT_EQ(
      call.get().Text(),
      "reading body proto: google.protobuf.StringValue: cannot parse invalid wire-format data");
  ASSERT_TRUE(other.first->Wait(Clock::now() + 2s));
  EXPECT_EQ(
      other.first->Error().Text(),
      "reading body proto: google.protobuf.StringValue: cannot parse invalid wire-format data");
}

// A client whose connection to a peer that never reads holds one frame of
// 8 MiB half written: that frame stays queued, so the bounds decide alone
// whether the next frames fit.
class StuckQueue : public ClientTest {
 protected:
  void Stick(ClientOption option) {
    registry->Set("echo", peer_side.Addr());
    // The first Go dials: on a loaded machine a loopback dial may outlast the
    // default wait of a Go (ErrDialing, nothing sent), and the tests here are
    // about the queue's bounds, not the dial.
    option.GoDialWait = 30s;
    client = std::make_unique<Client>(option);
    BytesValue big;
    big.set_value(std::string(8 << 20, 'b'));
    auto [call, err] = client->Go(Background(), "echo.Say", big, std::make_shared<StringValue>());
    ASSERT_FALSE(err);
    stuck = call;
    peer = std::make_unique<testutil::RawPeer>(peer_side.Accept());  // never reads
    ASSERT_TRUE(testutil::WaitWhile([&] { return client->SendStats().queued_bytes == 0; }));
    first_frame = client->SendStats().queued_bytes;
    ASSERT_GT(first_frame, size_t{8} << 20);
  }
  void TearDown() override {
    peer.reset();
    client.reset();
    ClientTest::TearDown();
  }
  static BytesValue Bytes(size_t n) {
    BytesValue v;
    v.set_value(std::string(n, 'x'));
    return v;
  }

  testutil::RawListener peer_side;
  std::unique_ptr<Client> client;
  std::unique_ptr<testutil::RawPeer> peer;
  std::shared_ptr<Call> stuck;
  size_t first_frame = 0;
};

TEST_F(StuckQueue, GoOnAFullQueueFailsAtOnceWithoutSendingOrCompleting) {
  // Frames: the bound counts the stuck frame.
  ASSERT_NO_FATAL_FAILURE(
      Stick({.MaxConcurrentRequests = 2, .MaxQueuedBytes = 64 << 20, .DisableHeartbeat = true}));
  std::atomic<int> done_runs{0};
  auto go = [&] {
    return client->Go(Background(), "echo.Say", Bytes(10), std::make_shared<StringValue>(),
                      [&](Call&) { ++done_runs; });
  };
  auto [second, err2] = go();
  ASSERT_FALSE(err2) << "the second frame fits";
  auto start = Clock::now();
  auto [third, err3] = go();
  EXPECT_LT(Clock::now() - start, 1s) << "no wait for room";
  EXPECT_EQ(err3, ErrSendQueueFull);
  EXPECT_EQ(third, nullptr);
  auto [quiet, err4] = client->Go(WithIgnoreReply(Background()), "echo.Count", Bytes(10),
                                  std::make_shared<EmptyReply>());
  EXPECT_EQ(err4, ErrSendQueueFull) << "a call without reply is refused alike";
  auto stats = client->SendStats();
  EXPECT_EQ(stats.refused_full, 2u);
  EXPECT_EQ(stats.refused_dialing, 0u);

  // The refused calls never started: the connection's end completes only
  // the two that did.
  peer->Close();
  ASSERT_TRUE(second->Wait(Clock::now() + 2s));
  ASSERT_TRUE(stuck->Wait(Clock::now() + 2s));
  EXPECT_TRUE(second->Error());
  EXPECT_TRUE(testutil::WaitWhile([&] { return done_runs.load() < 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done_runs.load(), 1);
}

TEST_F(StuckQueue, BytesBoundTheQueueAndALargeFrameGoesAlone) {
  // Room for the stuck frame and two frames of 4 KiB, not three.
  const size_t kSmall = 4096;
  ASSERT_NO_FATAL_FAILURE(Stick({.MaxConcurrentRequests = 1000,
                                 .MaxQueuedBytes = (8 << 20) + 3 * kSmall,
                                 .DisableHeartbeat = true}));
  size_t small_frame = 0;
  for (int i = 0; i < 2; ++i) {
    size_t before = client->SendStats().queued_bytes;
    auto [call, err] =
        client->Go(Background(), "echo.Say", Bytes(kSmall), std::make_shared<StringValue>());
    ASSERT_FALSE(err) << i;
    small_frame = client->SendStats().queued_bytes - before;
  }
  ASSERT_GT(small_frame, kSmall);
  ASSERT_LT(small_frame, kSmall + 100);
  auto [call, err] =
      client->Go(Background(), "echo.Say", Bytes(kSmall), std::make_shared<StringValue>());
  EXPECT_EQ(err, ErrSendQueueFull);
  auto st = client->SendStats();
  EXPECT_EQ(st.queued_bytes, first_frame + 2 * small_frame);
  EXPECT_EQ(st.peak_queued_bytes, st.queued_bytes);
  EXPECT_LE(st.queued_bytes, (size_t{8} << 20) + 3 * kSmall) << "within the bound";
}

TEST_F(StuckQueue, AFrameLargerThanTheBoundGoesAlone) {
  // The 8 MiB frame went although the bound is 64 KiB: the queue was empty.
  ASSERT_NO_FATAL_FAILURE(Stick({.MaxQueuedBytes = 64 << 10, .DisableHeartbeat = true}));
  auto [call, err] =
      client->Go(Background(), "echo.Say", Bytes(10), std::make_shared<StringValue>());
  EXPECT_EQ(err, ErrSendQueueFull) << "nothing joins it";
  EXPECT_EQ(client->SendStats().peak_queued_bytes, first_frame);
}

// What a peer that stops reading leaves in the kernel: the frames that left
// the queue once it is full and the writer can write no more. With a send
// buffer set, that is at most twice it (the kernel's bookkeeping) plus what
// the peer's receive buffer took (on loopback about 128 KiB, not grown
// while nothing is read); the kernel's own send buffer grows on need far
// beyond (up to tcp_wmem's 4 MiB).
TEST_F(StuckQueue, ASendBufferBoundsWhatTheKernelHolds) {
  constexpr size_t kSendBuffer = 16 << 10, kFrame = 16 << 10, kHeader = 100;
  registry->Set("echo", peer_side.Addr());
  client = std::make_unique<Client>(ClientOption{.MaxQueuedBytes = 64 << 10,
                                                 .DisableHeartbeat = true,
                                                 .GoDialWait = 30s,
                                                 .SendBufferBytes = kSendBuffer});
  // Settled: the queue no longer shrinks for a while.
  auto settle = [&] {
    size_t queued = client->SendStats().queued_bytes;
    for (int still = 0; still < 10;) {
      std::this_thread::sleep_for(20ms);
      size_t now = client->SendStats().queued_bytes;
      still = now == queued ? still + 1 : 0;
      queued = now;
    }
  };
  size_t frames = 0;
  for (int refused = 0; refused < 2 && frames < 1000;) {
    auto [call, err] =
        client->Go(Background(), "echo.Say", Bytes(kFrame), std::make_shared<StringValue>());
    if (!err) {
      ++frames;
      refused = 0;
      if (!peer) peer = std::make_unique<testutil::RawPeer>(peer_side.Accept());  // never reads
      continue;
    }
    ASSERT_EQ(err, ErrSendQueueFull);
    ++refused;
    settle();
  }
  const size_t sent = frames * (kFrame + kHeader), queued = client->SendStats().queued_bytes;
  ASSERT_GE(sent, queued);
  EXPECT_LE(sent - queued, 2 * kSendBuffer + (512 << 10)) << frames << " frames sent";
}

TEST_F(StuckQueue, CallWaitsForRoomWithinItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Stick({.MaxConcurrentRequests = 1, .DisableHeartbeat = true}));
  StringValue reply;
  auto start = Clock::now();
  auto err = client->Call(WithTimeout(Background(), 200ms), "echo.Say", Text("x"), &reply);
  auto took = Clock::now() - start;
  EXPECT_EQ(err, ErrClientRequestTimeout);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms) << "the wait ends at the call's deadline";
  ASSERT_TRUE(stuck->Wait(Clock::now() + 2s));
  EXPECT_EQ(stuck->Error(), ErrShutdown) << "the failed call dropped the connection";
}

TEST_F(StuckQueue, CallWaitingForRoomFailsWhenTheConnectionDies) {
  ASSERT_NO_FATAL_FAILURE(Stick({.MaxConcurrentRequests = 1, .DisableHeartbeat = true}));
  StringValue reply;
  auto call = std::async(std::launch::async, [&] {
    return client->Call(WithTimeout(Background(), 30s), "echo.Say", Text("x"), &reply);
  });
  // Only a call already waiting for room meets the connection's end; one
  // that came later would dial again.
  ASSERT_TRUE(testutil::WaitWhile([&] { return client->SendStats().waiting_for_room == 0; }))
      << "the caller waits for room";
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  peer->Close();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto err = call.get();
  EXPECT_TRUE(err);
  EXPECT_NE(err, ErrClientRequestTimeout);
  ASSERT_TRUE(stuck->Wait(Clock::now() + 2s));
  EXPECT_TRUE(stuck->Error());
}

TEST_F(StuckQueue, ATaskWaitingForRoomIsWokenWhenRoomFrees) {
  ASSERT_NO_FATAL_FAILURE(Stick({.MaxConcurrentRequests = 1, .DisableHeartbeat = true}));
  std::atomic<bool> finished{false};
  std::atomic<int> ticks{0};
  errors::Error err;
  StringValue reply;
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  rt.Spawn([&] {
    err = client->Call(WithTimeout(Background(), 30s), "echo.Say", Text("x"), &reply);
    finished = true;
  });
  rt.Spawn([&] {
    while (!finished) {
      ++ticks;
      task::SleepFor(10ms);
    }
  });
  EXPECT_TRUE(testutil::WaitWhile([&] { return ticks.load() < 10; }))
      << "the caller left the thread free";
  EXPECT_FALSE(finished);
  EXPECT_EQ(client->SendStats().queued_bytes, first_frame) << "its frame waits for room";
  EXPECT_TRUE(testutil::WaitWhile([&] { return client->SendStats().waiting_for_room != 1; }))
      << "the call waits for room";

  // The peer reads the stuck frame: room frees and the call's frame goes.
  auto [big, err1] = peer->Read();
  ASSERT_FALSE(err1);
  auto [req, err2] = peer->Read();
  ASSERT_FALSE(err2);
  Message resp = CloneMessage(req);
  resp.header.Type = MessageTypeResponse;
  resp.Data = Text("room").SerializeAsString();
  peer->Send(resp);
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_FALSE(err);
  EXPECT_EQ(reply.value(), "room");
  EXPECT_EQ(client->SendStats().waiting_for_room, 0u);
}

TEST_F(StuckQueue, ATaskWaitingForRoomFailsAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Stick({.MaxConcurrentRequests = 1, .DisableHeartbeat = true}));
  // A blocking wait lets the ticker tick once at most; a deadline of a
  // second leaves it many chances even when a loaded run starves the thread.
  auto [took, ticks] = OnOneThreadTask([&] {
    StringValue reply;
    auto start = Clock::now();
    EXPECT_EQ(client->Call(WithTimeout(Background(), 1s), "echo.Say", Text("x"), &reply),
              ErrClientRequestTimeout);
    return Clock::now() - start;
  });
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms) << "the wait ends at the call's deadline";
  EXPECT_GE(ticks, 3) << "the wait suspended the task";
}

// A listener whose accept queue is full: its host drops further SYNs, so a
// dial to it neither succeeds nor fails until the dial's own bound.
class Unanswering {
 public:
  Unanswering() : acceptor_(io_) {
    Tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(0);
    filler_.emplace(io_);
    filler_->connect(acceptor_.local_endpoint());
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Takes the connection waiting in the queue, making room for one more.
  void AcceptOne() {
    Tcp::socket s(io_);
    acceptor_.accept(s);
    accepted_.push_back(std::move(s));
  }
  // Whether a connection waits to be accepted within `ms`.
  bool Pending(int ms) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  // The next connection, as a peer the test drives by hand.
  testutil::RawPeer AcceptPeer() {
    EXPECT_TRUE(Pending(15000)) << "no connection came";
    Tcp::socket s(io_);
    acceptor_.accept(s);
    return testutil::RawPeer(std::move(s));
  }

 private:
  using Tcp = boost::asio::ip::tcp;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::optional<Tcp::socket> filler_;
  std::vector<Tcp::socket> accepted_;
};

TEST_F(ClientTest, GoNeverWaitsForADialThatDoesNotAnswer) {
  Unanswering peer;
  registry->Set("echo", peer.Addr());
  Client client({.DisableHeartbeat = true, .DialTimeout = 20s});
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    auto [call, err] =
        client.Go(Background(), "echo.Say", Text("x"), std::make_shared<StringValue>());
    EXPECT_EQ(err, ErrDialing) << i;
    EXPECT_LT(Clock::now() - start, 2s) << i << ": far below the dial's own 20 s";
  }
  EXPECT_EQ(client.SendStats().refused_dialing, 2u);
  // Call waits for the same dial, within its deadline.
  StringValue reply;
  EXPECT_EQ(client.Call(WithTimeout(Background(), 200ms), "echo.Say", Text("x"), &reply),
            ErrClientRequestTimeout);

  // The dial goes on in the background: once the peer makes room, the
  // host answers the next SYN and a later Go uses that connection.
  peer.AcceptOne();
  std::shared_ptr<Call> started;
  EXPECT_TRUE(testutil::WaitWhile(
      [&] {
        auto [call, err] =
            client.Go(Background(), "echo.Say", Text("x"), std::make_shared<StringValue>());
        started = call;
        return err == ErrDialing;
      },
      15s));
  EXPECT_NE(started, nullptr);
}

// A hundred calls from tasks on one thread are all in flight at once: each
// suspends while it waits (for the first dial, then for its reply), so the
// thread runs the others.
TEST_F(ClientTest, TasksOnOneThreadCallASlowMethodAllAtOnce) {
  constexpr int kCalls = 100;
  // With the client's own event-loop thread, and with its connections on
  // the runtime's loop (a reply then resumes its task where it was read).
  for (bool on_runtime : {false, true}) {
    SCOPED_TRACE(on_runtime ? "runtime's loop" : "own thread");
    DelayedPeer slow(500ms, kCalls);
    registry->Set("slow", slow.Addr());
    // No hand-over: the premise is one thread running one task at a time.
    task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
    Client client({.DisableHeartbeat = true, .Runtime = on_runtime ? &rt : nullptr});
    std::vector<errors::Error> errs(kCalls);
    std::vector<std::string> replies(kCalls);
    auto start = Clock::now();
    task::Semaphore ended(0);
    for (int i = 0; i < kCalls; ++i) {
      rt.Spawn([&, i] {
        StringValue reply;
        errs[i] = client.Call(WithTimeout(Background(), 30s), "slow.Wait", Text("x"), &reply);
        replies[i] = reply.value();
        ended.Release();
      });
    }
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 60s));
    auto took = Clock::now() - start;
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_FALSE(errs[i]) << i;
      EXPECT_EQ(replies[i], "slow") << i;
    }
    EXPECT_EQ(slow.MostAtOnce(), kCalls) << "every call was in flight at once";
    EXPECT_EQ(slow.Connections(), 1) << "the first calls shared one dial";
    EXPECT_LT(took, 25s) << "not one slow reply after the other (50 s)";
    client.Close();
  }
}

// On a runtime of several threads each event loop keeps its own connection
// per instance, so a task's call, its reply and the task's wake-up stay on
// the task's thread. A loop's concurrent first calls still share one dial,
// and a plain thread's call rides on the first loop's connection.
TEST_F(ClientTest, EachLoopOfARuntimeKeepsItsOwnConnection) {
  constexpr int kThreads = 3, kPerLoop = 10;
  DelayedPeer peer(20ms);
  registry->Set("slow", peer.Addr());
  // No hand-overs: a loaded machine may hold some run past the hand-over
  // time, and a loop driven by a spare resumes its tasks on that thread.
  task::Runtime rt({.threads = kThreads, .handover_after = task::Clock::duration::zero()});
  Client client({.DisableHeartbeat = true, .Runtime = &rt});
  struct Done {
    errors::Error err;
    std::string reply;
    std::thread::id before, after;
  };
  std::vector<Done> done(kThreads * kPerLoop);
  task::Semaphore ended(0);
  // Spawned from a plain thread, the tasks go to the loops in turn.
  for (auto& d : done) {
    rt.Spawn([&] {
      d.before = std::this_thread::get_id();
      StringValue reply;
      d.err = client.Call(WithTimeout(Background(), 30s), "slow.Wait", Text("x"), &reply);
      d.after = std::this_thread::get_id();
      d.reply = reply.value();
      ended.Release();
    });
  }
  for (size_t i = 0; i < done.size(); ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 60s));
  std::set<std::thread::id> threads;
  for (const auto& d : done) {
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.reply, "slow");
    EXPECT_EQ(d.before, d.after) << "resumed on its own thread";
    threads.insert(d.before);
  }
  ASSERT_EQ(threads.size(), size_t{kThreads}) << "the tasks ran on every loop";
  EXPECT_EQ(peer.Connections(), kThreads) << "one connection per loop";

  StringValue reply;
  EXPECT_FALSE(client.Call(WithTimeout(Background(), 30s), "slow.Wait", Text("y"), &reply));
  EXPECT_EQ(reply.value(), "slow");
  EXPECT_EQ(peer.Connections(), kThreads) << "a plain thread uses the first loop's connection";

  client.Close();
  EXPECT_EQ(client.Call(WithTimeout(Background(), 2s), "slow.Wait", Text("z"), &reply),
            ErrShutdown);
  EXPECT_FALSE(rt.Shutdown(30s));
}

// A client on a runtime's loop has no thread of its own to run a dial to its
// end: destroying it waits for the dial's completion, which uses it.
TEST_F(ClientTest, ClientOnARuntimeOutlivesItsDialStillRunning) {
  Unanswering peer;
  registry->Set("echo", peer.Addr());
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  errors::Error err;
  {
    Client client({.DisableHeartbeat = true, .DialTimeout = 300ms, .Runtime = &rt});
    task::Event called;
    rt.Spawn([&] {
      StringValue reply;
      err = client.Call(WithTimeout(Background(), 100ms), "echo.Say", Text("x"), &reply);
      called.Set();
    });
    ASSERT_TRUE(called.WaitUntil(Clock::now() + 30s));
  }  // the dial still runs here, for up to 300 ms, on the runtime's loop
  EXPECT_TRUE(err) << "the call ended at its deadline";
  EXPECT_FALSE(rt.Shutdown(30s));
}

// Tasks that meet the first dial to an instance while it still runs wait for
// it suspended, and are woken to use its connection once it completes.
TEST_F(ClientTest, TasksWaitingForASlowDialAreWokenWhenItCompletes) {
  Unanswering peer;
  registry->Set("echo", peer.Addr());
  Client client({.DisableHeartbeat = true, .DialTimeout = 20s});
  constexpr int kCalls = 3;
  std::vector<errors::Error> errs(kCalls);
  std::atomic<int> finished{0}, ticks{0};
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  for (int i = 0; i < kCalls; ++i) {
    rt.Spawn([&, i] {
      StringValue reply;
      errs[i] = client.Call(WithTimeout(Background(), 20s), "echo.Say", Text("x"), &reply);
      ++finished;
    });
  }
  rt.Spawn([&] {
    while (finished < kCalls) {
      ++ticks;
      task::SleepFor(10ms);
    }
  });
  EXPECT_TRUE(testutil::WaitWhile([&] { return ticks.load() < 10; }))
      << "the callers left the thread free while the dial ran";
  EXPECT_EQ(finished.load(), 0) << "the dial is still running";

  // Room in the accept queue: the host lets the dial's next SYN in.
  peer.AcceptOne();
  auto conn = peer.AcceptPeer();
  for (int i = 0; i < kCalls; ++i) {
    auto [req, err] = conn.Read();
    ASSERT_FALSE(err) << i;
    Message resp = CloneMessage(req);
    resp.header.Type = MessageTypeResponse;
    conn.Send(resp);
  }
  ASSERT_FALSE(rt.Shutdown(30s));
  for (int i = 0; i < kCalls; ++i) EXPECT_FALSE(errs[i]) << i;
  EXPECT_FALSE(peer.Pending(100)) << "one dial served every caller";
}

// Every wait of a call on a task ends at the caller's deadline: the reply
// of a silent peer, and the dial to a host that drops it.
TEST_F(ClientTest, DeadlinesEndTheWaitsOfASuspendedTask) {
  testutil::RawListener silent;
  Unanswering dropping;
  struct Case {
    const char* wait;
    std::string addr;
  } cases[] = {{"reply", silent.Addr()}, {"dial", dropping.Addr()}};
  for (const auto& c : cases) {
    registry->Set("echo", c.addr);
    Client client({.DisableHeartbeat = true, .DialTimeout = 2s});
    auto [took, ticks] = OnOneThreadTask([&] {
      StringValue reply;
      auto start = Clock::now();
      auto err = client.Call(WithTimeout(Background(), 300ms), "echo.Say", Text("x"), &reply);
      EXPECT_EQ(err, ErrClientRequestTimeout) << c.wait;
      return Clock::now() - start;
    });
    EXPECT_GE(took, 300ms) << c.wait;
    EXPECT_LT(took, 1800ms) << c.wait << ": at the deadline, not at a later bound";
    EXPECT_GE(ticks, 3) << c.wait << ": the wait suspended the task";
  }
}

// A base client on the runtime's own event loop, on one thread: a task may
// wait there (for the dial, for room, for the reply) because it suspends,
// while that same thread does the connection's I/O.
TEST_F(ClientTest, ATaskOnTheConnectionsOwnEventLoopMayWaitForRoom) {
  testutil::RawListener peer_side;
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  std::atomic<bool> queued_stuck{false}, finished{false};
  CallResult result;
  StringValue reply;
  rt.Spawn([&] {
    auto [bc, err] =
        BaseClient::Dial(rt.Io(), peer_side.Addr(),
                         {.MaxConcurrentRequests = 1, .DisableHeartbeat = true}, Clock::now() + 5s);
    ASSERT_FALSE(err);
    BytesValue big;
    big.set_value(std::string(8 << 20, 'b'));
    auto big_reply = std::make_shared<StringValue>();
    auto [stuck, gerr] = bc->Go(Background(), "echo.Say", Body::Of(&std::as_const(big)),
                                Body::Of(big_reply.get()), big_reply, nullptr);
    ASSERT_FALSE(gerr);
    queued_stuck = true;
    StringValue in = Text("x");
    result = bc->Call(WithTimeout(Background(), 30s), "echo.Say", Body::Of(&std::as_const(in)),
                      Body::Of(&reply));
    finished = true;
    (void)bc->Close();
  });
  auto peer = peer_side.Accept();
  ASSERT_TRUE(testutil::WaitWhile([&] { return !queued_stuck; }, 20s));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(finished) << "the call waits for room instead of failing at once";

  auto [big, err1] = peer.Read();
  ASSERT_FALSE(err1);
  auto [req, err2] = peer.Read();
  ASSERT_FALSE(err2);
  Message resp = CloneMessage(req);
  resp.header.Type = MessageTypeResponse;
  resp.Data = Text("room").SerializeAsString();
  peer.Send(resp);
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_FALSE(result.err);
  EXPECT_EQ(reply.value(), "room");
}

TEST(Context, MetadataAndDeadlineHelpers) {
  auto ctx = SetMeta(Background(), "appid", "wx1");
  ctx = SetMeta(std::move(ctx), "appid", "wx2");
  EXPECT_EQ(GetMeta(ctx, "appid"), "wx2");
  EXPECT_EQ(GetMeta(ctx, "none"), "");
  ctx = SetMetaData(std::move(ctx), {{"k", "v"}});
  EXPECT_EQ(ctx.meta, (std::map<std::string, std::string>{{"k", "v"}}));
  auto soon = Clock::now() + 1s;
  ctx = WithDeadline(WithDeadline(std::move(ctx), soon), soon + 1h);
  EXPECT_EQ(ctx.deadline, soon) << "the earlier deadline wins";
  EXPECT_FALSE(ctx.ignore_reply);
  EXPECT_TRUE(WithIgnoreReply(ctx).ignore_reply);
}

TEST(Balancer, PicksByTheClock) {
  auto b = DefaultBalancer();
  EXPECT_EQ(b->Next(Background(), {}, "a.b").second, ErrServiceListEmpty);
  std::vector<ServiceInfo> list = {
      {"a@1", "a", "1", {}}, {"a@2", "a", "2", {}}, {"a@3", "a", "3", {}}};
  EXPECT_EQ(b->Next(Background(), {list[1]}, "a.b").first.Key, "a@2");
  sharesrv::time::SetNowForTest(
      [] { return sharesrv::time::TimePoint(std::chrono::nanoseconds(7)); });
  EXPECT_EQ(b->Next(Background(), list, "a.b").first.Key, "a@2");
  sharesrv::time::SetNowForTest(nullptr);
}

}  // namespace
}  // namespace morvex
