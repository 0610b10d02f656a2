#include "morvex/server.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include "morvex/test_util.h"

namespace morvex {
namespace {

using google::protobuf::StringValue;
using namespace std::chrono_literals;
using testutil::RawPeer;
using Tcp = boost::asio::ip::tcp;

struct Nothing {};
struct NotAMessage {
  std::string text;
};

struct EchoService {
  errors::Error Say(const Context& ctx, const StringValue& arg, StringValue* reply) {
    reply->set_value(arg.value() + GetMeta(ctx, "appid"));
    return {};
  }
  errors::Error Fail(const Context&, const StringValue&, StringValue*) {
    return errors::New("boom");
  }
  errors::Error Quiet(const Context&, const StringValue&, Nothing*) { return {}; }
  errors::Error Record(const Context&, const StringValue& arg, NotAMessage* reply) {
    reply->text = arg.value();
    return {};
  }
  errors::Error Count(const Context&, const StringValue&, Nothing*) {
    ++counted;
    return {};
  }
  errors::Error Slow(const Context&, const StringValue& arg, StringValue* reply) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg.value())));
    reply->set_value("slept");
    return {};
  }
  std::atomic<int> counted{0};
};

std::vector<MethodEntry<EchoService>> EchoMethods() {
  return {Method("Say", &EchoService::Say),     Method("Fail", &EchoService::Fail),
          Method("Quiet", &EchoService::Quiet), Method("Record", &EchoService::Record),
          Method("Count", &EchoService::Count), Method("Slow", &EchoService::Slow)};
}

Message Request(uint64_t seq, std::string service, std::string method,
                const std::string& arg = "") {
  Message m;
  m.header.Seq = seq;
  m.header.Type = MessageTypeRequest;
  m.header.Service = std::move(service);
  m.header.Method = std::move(method);
  StringValue v;
  v.set_value(arg);
  m.Data = v.SerializeAsString();
  return m;
}

class ServerTest : public testutil::FrameworkTest {
 protected:
  void StartServer(ServerOption opt = {.Workers = 4, .IOThreads = 2}) {
    auto [s, err] = NewServer("echo", opt);
    ASSERT_FALSE(err);
    server = std::move(s);
    ASSERT_FALSE(server->Register(&svc, EchoMethods()));
    ASSERT_FALSE(server->Start("tcp", ":0")) << "serve";
  }
  RawPeer Dial() { return RawPeer::Connect(io, server->Addr()); }

  boost::asio::io_context io;
  EchoService svc;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, ListensAndRegistersOnTheLocalAddress) {
  StartServer();
  EXPECT_TRUE(server->Addr().starts_with("127.0.0.1:")) << server->Addr();
  EXPECT_EQ(registry->Events(), std::vector<std::string>{"register echo@" + server->Addr()});
  EXPECT_EQ(registry->GetServices("echo").size(), 1u);
}

TEST_F(ServerTest, ServeReturnsShutdownAfterClose) {
  auto [s, err] = NewServer("echo", {.Workers = 1, .IOThreads = 1});
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->Register(&svc, EchoMethods()));
  auto served = std::async(std::launch::async, [&] { return s->Serve("tcp", "0.0.0.0:0"); });
  for (int i = 0; i < 400 && registry->GetServices("echo").empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(registry->GetServices("echo").size(), 1u);
  EXPECT_TRUE(s->Addr().starts_with("127.0.0.1:")) << "0.0.0.0 means the local address";
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(served.get(), ErrShutdown);
  EXPECT_FALSE(s->Serve("tcp", ":0")) << "a closed server does nothing";
}

TEST_F(ServerTest, HeartbeatIsEchoed) {
  StartServer();
  auto peer = Dial();
  Message hb;
  hb.header.Seq = 7;
  hb.header.Type = MessageTypeHeartbeat;
  peer.Send(hb);
  auto [resp, err] = peer.Read();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.header.Type, MessageTypeHeartbeat);
  EXPECT_EQ(resp.header.Seq, 7u);
  EXPECT_TRUE(resp.Data.empty());
}

TEST_F(ServerTest, Answers) {
  StartServer();
  Message filter_error;
  filter_error.header.Type = MessageTypeFilterError;
  filter_error.header.Error = "denied";
  Message garbage = Request(0, "echo", "Say");
  garbage.Data = "\x0a\x09";
  Message with_meta = Request(0, "echo", "Say", "hi ");
  with_meta.header.Meta = {{"appid", "wx1"}};
  struct Case {
    std::string name;
    Message req;
    uint32_t status;
    std::string error;
    std::string reply;  // the StringValue text, when status is OK
  } cases[] = {
      {"echo with metadata", with_meta, StatusOK, "", "hi wx1"},
      {"unknown service", Request(0, "other", "Say"), StatusError, "can not find service: other",
       ""},
      {"unknown method", Request(0, "echo", "Shout"), StatusError, "can not find method: Shout",
       ""},
      {"method error", Request(0, "echo", "Fail"), StatusError, "boom", ""},
      {"undecodable argument", garbage, StatusError, "can not decode request", ""},
      {"reply the codec cannot carry", Request(0, "echo", "Record"), StatusError,
       "morvex.codec: morvex::(anonymous namespace)::NotAMessage is not a protobuf message", ""},
      {"error notice", filter_error, StatusError, "denied", ""},
  };
  auto peer = Dial();
  uint64_t seq = 0;
  for (auto& c : cases) {
    c.req.header.Seq = ++seq;
    peer.Send(c.req);
    auto [resp, err] = peer.Read();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(resp.header.Seq, seq) << c.name;
    EXPECT_EQ(resp.header.Type, MessageTypeResponse) << c.name;
    EXPECT_EQ(resp.header.Status, c.status) << c.name;
    EXPECT_EQ(resp.header.Error, c.error) << c.name;
    if (c.status == StatusOK) {
      StringValue v;
      ASSERT_TRUE(v.ParseFromString(resp.Data));
      EXPECT_EQ(v.value(), c.reply) << c.name;
    } else {
      EXPECT_TRUE(resp.Data.empty()) << c.name;
    }
  }

  Message quiet = Request(99, "echo", "Quiet");
  peer.Send(quiet);
  auto [resp, err] = peer.Read();
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.header.Status, StatusOK);
  EXPECT_TRUE(resp.Data.empty()) << "a reply without fields sends no body";
  EXPECT_TRUE(logs->Has(
      "morvex.server.writeErrorResponse: server.requestHandle: can not find service: other"));
}

TEST_F(ServerTest, IgnoreReplyRunsTheMethodWithoutAnswer) {
  StartServer();
  auto peer = Dial();
  Message count = Request(1, "echo", "Count");
  count.header.SetMeta(kIgnoreReplyKey, "");
  peer.Send(count);
  Message missing = Request(2, "echo", "Missing");
  missing.header.SetMeta(kIgnoreReplyKey, "yes");
  peer.Send(missing);
  auto [first, err] = peer.Read();
  ASSERT_FALSE(err);
  EXPECT_EQ(first.header.Seq, 2u) << "only the lookup failure is answered";
  EXPECT_EQ(first.header.Error, "can not find method: Missing");
  Message hb;
  hb.header.Seq = 3;
  hb.header.Type = MessageTypeHeartbeat;
  peer.Send(hb);
  auto [next, err2] = peer.Read();
  ASSERT_FALSE(err2);
  EXPECT_EQ(next.header.Seq, 3u);
  // The method runs on a worker; heartbeats are answered without one.
  for (int i = 0; i < 500 && svc.counted.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(svc.counted.load(), 1);
}

class Recorder : public ServerFilter {
 public:
  Recorder(std::string name, std::shared_ptr<std::vector<std::string>> seen)
      : name_(std::move(name)), seen_(seen) {}
  ServeFunc FilterServe(ServeFunc next) override {
    return [this, next](const std::string& n, const std::string& a) {
      Add("serve");
      return next(n, a);
    };
  }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](Context& ctx, Message& req, Message& resp, Transporter& tr) {
      Add("request " + req.header.Method);
      next(ctx, req, resp, tr);
    };
  }
  CloseFunc FilterClose(CloseFunc next) override {
    return [this, next] {
      Add("close");
      return next();
    };
  }

 private:
  void Add(const std::string& what) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    seen_->push_back(name_ + " " + what);
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> seen_;
};

TEST_F(ServerTest, FiltersRunFirstAddedOutermostAndSeeHeartbeats) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto [s, err] = NewServer("echo", {.Workers = 2, .IOThreads = 1});
  ASSERT_FALSE(err);
  server = std::move(s);
  server->AddFilter(std::make_shared<Recorder>("A", seen));
  server->AddFilter(std::make_shared<Recorder>("B", seen));
  ASSERT_FALSE(server->Register(&svc, EchoMethods()));
  ASSERT_FALSE(server->Start("tcp", ":0"));
  auto peer = Dial();
  Message hb;
  hb.header.Type = MessageTypeHeartbeat;
  peer.Send(hb);
  ASSERT_FALSE(peer.Read().second);
  peer.Send(Request(1, "echo", "Say"));
  ASSERT_FALSE(peer.Read().second);
  EXPECT_FALSE(server->Close());
  EXPECT_EQ(*seen,
            (std::vector<std::string>{"A serve", "B serve", "A request ", "B request ",
                                      "A request Say", "B request Say", "A close", "B close"}));
}

TEST_F(ServerTest, CloseWaitsForRequestsAndRefusesLateFrames) {
  StartServer();
  auto peer = Dial();
  peer.Send(Request(1, "echo", "Slow", "300"));
  peer.Send(Request(2, "echo", "Slow", "300"));
  std::this_thread::sleep_for(50ms);  // both are running or queued
  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  std::this_thread::sleep_for(50ms);
  peer.Send(Request(3, "echo", "Say", "late"));

  std::map<uint64_t, Message> got;
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = peer.Read();
    ASSERT_FALSE(err) << err.Text();
    got[resp.header.Seq] = resp;
  }
  EXPECT_EQ(got[1].header.Status, StatusOK);
  EXPECT_EQ(got[2].header.Status, StatusOK);
  EXPECT_EQ(got[3].header.Error, "connection is shut down")
      << "a frame after Close began never reaches the service";
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(server->Close()) << "a second Close is a no-op";
  EXPECT_EQ(registry->Events().back(), "deregister echo@" + server->Addr());
  EXPECT_TRUE(registry->GetServices("echo").empty());
  EXPECT_EQ(peer.Read().second, tcp::ErrEndOfStream) << "connections are closed";
}

TEST_F(ServerTest, CloseGivesUpWaitingAfterCloseWait) {
  StartServer({.Workers = 1, .IOThreads = 1, .CloseWait = 50ms});
  auto peer = Dial();
  peer.Send(Request(1, "echo", "Slow", "400"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->Close().Text(), "morvex.server.Close: 1 requests still running after 50ms");
}

TEST_F(ServerTest, RegisterErrors) {
  auto [s, err] = NewServer("echo");
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Register(&svc, std::vector<MethodEntry<EchoService>>{}).Text(),
            "morvex.server.Register: type echo has no exported methods of suitable type");
  EXPECT_EQ(s->Register(&svc, {Method("Say", &EchoService::Say), Method("Say", &EchoService::Say)})
                .Text(),
            "morvex.server.Register: method Say defined twice");
  EXPECT_FALSE(s->Register(&svc, EchoMethods()));
  EXPECT_EQ(s->Register(&svc, EchoMethods()).Text(),
            "morvex.server.Register: service already defined: echo");
  EXPECT_EQ(NewServer("x", {.Workers = 0}).second.Text(),
            "morvex.NewServer: Workers must be at least 1");
}

TEST_F(ServerTest, ServeFailures) {
  auto [s, err] = NewServer("echo");
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Serve("tcp", "[::1]:9000").Text(), "serve addr invalid");
  EXPECT_EQ(s->Serve("tcp", "9000").Text(), "serve addr invalid");

  StartServer();
  auto port = server->Addr().substr(server->Addr().find(':'));
  auto [second, err2] = NewServer("echo");
  ASSERT_FALSE(err2);
  auto busy = second->Serve("tcp", port);
  EXPECT_TRUE(busy.Text().starts_with("listen tcp 127.0.0.1" + port + ": ")) << busy.Text();
  EXPECT_EQ(registry->GetServices("echo").size(), 1u) << "a port in use leaves nothing registered";

  registry->fail_register = true;
  auto [third, err3] = NewServer("echo");
  ASSERT_FALSE(err3);
  EXPECT_EQ(third->Serve("tcp", ":0").Text(), "failed to register service: registry down");
}

TEST_F(ServerTest, BrokenFramesEndTheConnectionAndPeerTextsAreEscaped) {
  StartServer();
  auto peer = Dial();
  peer.Send(Request(1, "evil\n2026/01/01 00:00:00 [ERROR] forged", "Say"));
  ASSERT_FALSE(peer.Read().second);
  EXPECT_TRUE(logs->Has("can not find service: evil\\n2026/01/01"));
  for (const auto& l : logs->Lines()) EXPECT_EQ(l.find('\n'), std::string::npos) << l;

  peer.SendRaw("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(peer.Read().second, tcp::ErrEndOfStream);
  EXPECT_TRUE(logs->WaitFor(
      "morvex.server.serveTransport: failed to read request: protocol invalid, 4, 71, 69"));
}

TEST_F(ServerTest, AcceptRetriesWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (UBSan's vptr check
  // probes memory through a pipe) and report false faults without them.
  GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
#endif
  StartServer({.Workers = 1, .IOThreads = 1});
  auto addr = server->Addr();
  auto colon = addr.rfind(':');
  Tcp::endpoint ep(boost::asio::ip::make_address(addr.substr(0, colon)),
                   static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  Tcp::socket client(io);
  client.open(Tcp::v4());
  // Leave no descriptor for the server's accept.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  std::vector<int> fillers;  // descriptors below the highest are taken too
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd >= highest) {
      highest = fd;
      break;
    }
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  client.connect(ep);
  bool retried = logs->WaitFor("retrying in 20ms");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) close(fd);
  ASSERT_TRUE(retried) << testing::PrintToString(logs->Lines());
  auto lines = logs->Lines();
  std::vector<std::string> delays;
  for (const auto& l : lines) {
    if (l.starts_with("morvex.server.serve: Accept error: "))
      delays.push_back(l.substr(l.rfind(' ') + 1));
  }
  ASSERT_GE(delays.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 3),
            (std::vector<std::string>{"5ms", "10ms", "20ms"}));
  EXPECT_TRUE(lines[0].find("Too many open files") != std::string::npos) << lines[0];
  // Descriptors are back: the waiting connection is served.
  RawPeer peer(std::move(client));
  Message hb;
  hb.header.Seq = 1;
  hb.header.Type = MessageTypeHeartbeat;
  peer.Send(hb);
  EXPECT_FALSE(peer.Read().second);
}

TEST(AcceptDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  std::vector<long> got;
  std::chrono::milliseconds d{0};
  for (int i = 0; i < 10; ++i) got.push_back((d = NextAcceptDelay(d)).count());
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(ConsoleLine, Layout) {
  auto line = ConsoleLine("ERROR", "text");
  EXPECT_EQ(line.size(), std::string("2026/12/17 07:10:44 [ERROR] text\n").size()) << line;
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line.substr(19), " [ERROR] text\n");
}

}  // namespace
}  // namespace morvex
