#include "morvex/server.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "morvex/test_util.h"
#include "pkg/task/class.h"
#include "pkg/task/sync.h"

namespace morvex {
namespace {

using google::protobuf::BytesValue;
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
    task::SleepFor(std::chrono::milliseconds(std::stoi(arg.value())));
    reply->set_value("slept");
    return {};
  }
  // A reply of as many bytes as the argument says (bytes, not text, so
  // sanitizer builds need not check megabytes of UTF-8).
  errors::Error Big(const Context&, const StringValue& arg, BytesValue* reply) {
    reply->set_value(std::string(std::stoul(arg.value()), 'b'));
    return {};
  }
  // Runs until the test lets it go (at most 10 s).
  errors::Error Hold(const Context&, const StringValue&, StringValue* reply) {
    int now = ++holding;
    for (int most = most_holding.load();
         now > most && !most_holding.compare_exchange_weak(most, now);) {
    }
    (void)released.WaitUntil(task::Clock::now() + std::chrono::seconds(10));
    --holding;
    reply->set_value("held");
    return {};
  }
  // The class of the task running the call.
  errors::Error TaskClass(const Context&, const StringValue&, StringValue* reply) {
    reply->set_value(std::string(task::Class()));
    return {};
  }
  void Release() { released.Set(); }
  std::atomic<int> counted{0};
  std::atomic<int> holding{0};  // Hold calls running now
  std::atomic<int> most_holding{0};
  task::Event released;
};

std::vector<MethodEntry<EchoService>> EchoMethods() {
  return {Method("Say", &EchoService::Say),
          Method("Fail", &EchoService::Fail),
          Method("Quiet", &EchoService::Quiet),
          Method("Record", &EchoService::Record),
          Method("Count", &EchoService::Count),
          Method("Slow", &EchoService::Slow),
          Method("Big", &EchoService::Big),
          Method("Hold", &EchoService::Hold),
          Method("TaskClass", &EchoService::TaskClass)};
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

std::string Frames(const std::vector<Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) EXPECT_FALSE(tcp::AppendFrame(m, out));
  return out;
}

class ServerTest : public testutil::FrameworkTest {
 protected:
  // A connected socket whose receive window is small, so replies queue on
  // the server instead of in the kernel.
  Tcp::socket SmallWindowPeerSocket() {
    auto addr = server->Addr();
    auto colon = addr.rfind(':');
    Tcp::socket s(io);
    s.open(Tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(16 << 10));
    s.connect(Tcp::endpoint(boost::asio::ip::make_address(addr.substr(0, colon)),
                            static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))));
    return s;
  }
  RawPeer SmallWindowPeer() { return RawPeer(SmallWindowPeerSocket()); }
  // Waits (bounded) until the server's load satisfies `ok`; the bound is
  // wide, as a loaded sanitizer run may take long to get there.
  template <typename F>
  void WaitLoad(F ok) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!ok(server->Load()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    auto l = server->Load();
    ASSERT_TRUE(ok(l)) << "connections " << l.connections << ", paused " << l.paused_readers
                       << ", queued " << l.queued_reply_bytes << ", requests " << l.request_bytes
                       << ", read " << l.requests_read;
  }

  void StartServer(ServerOption opt = {}) {
    auto [s, err] = NewServer("echo", opt);
    ASSERT_FALSE(err);
    server = std::move(s);
    ASSERT_FALSE(server->Register(&svc, EchoMethods()));
    ASSERT_FALSE(server->Start("tcp", ":0")) << "serve";
  }
  RawPeer Dial() { return RawPeer::Connect(io, server->Addr()); }

  boost::asio::io_context io;
  EchoService svc;
  std::unique_ptr<task::Runtime> runtime;        // outlives the server
  std::unique_ptr<socket::FrameBudget> budget;  // outlives the server
  std::unique_ptr<Server> server;
};

// ThreadSanitizer ends the process above about 8,000 threads and fibers.
#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

// Sends `n` Hold calls numbered from `first` in one write.
void SendHolds(RawPeer& peer, uint64_t first, int n) {
  std::vector<Message> reqs;
  for (int i = 0; i < n; ++i) reqs.push_back(Request(first + i, "echo", "Hold"));
  peer.SendRaw(Frames(reqs));
}

TEST_F(ServerTest, ListensAndRegistersOnTheLocalAddress) {
  StartServer();
  EXPECT_TRUE(server->Addr().starts_with("127.0.0.1:")) << server->Addr();
  EXPECT_EQ(registry->Events(), std::vector<std::string>{"register echo@" + server->Addr()});
  EXPECT_EQ(registry->GetServices("echo").size(), 1u);
}

TEST_F(ServerTest, ServeReturnsShutdownAfterClose) {
  auto [s, err] = NewServer("echo");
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

// Each request's task is of its method's class, so that shared pools can
// serve methods fairly.
TEST_F(ServerTest, RequestTaskIsOfItsMethodsClass) {
  StartServer();
  auto peer = Dial();
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    peer.Send(Request(seq, "echo", "TaskClass"));
    auto [resp, err] = peer.Read();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(resp.header.Status, StatusOK) << resp.header.Error;
    StringValue v;
    ASSERT_TRUE(v.ParseFromString(resp.Data));
    EXPECT_EQ(v.value(), "TaskClass");
  }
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
  // The method runs on a task of its own, unanswered.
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
  auto [s, err] = NewServer("echo");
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
  StartServer({.CloseWait = 50ms});
  auto peer = Dial();
  peer.Send(Request(1, "echo", "Slow", "400"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->Close().Text(), "morvex.server.Close: 1 replies not written after 50ms");
}

// A peer that never reads: its reply is queued, never written, and Close
// says so instead of reporting success.
TEST_F(ServerTest, CloseCountsQueuedRepliesNotWritten) {
  StartServer({.CloseWait = 200ms});
  auto peer = SmallWindowPeer();
  // One write, the held call first: the big reply stops the reading.
  peer.SendRaw(
      Frames({Request(1, "echo", "Hold"), Request(2, "echo", "Big", std::to_string(8 << 20))}));
  WaitLoad([](const ServerLoad& l) { return l.requests_read == 2 && l.queued_reply_bytes > 0; });
  EXPECT_EQ(server->Close().Text(), "morvex.server.Close: 2 replies not written after 200ms")
      << "one running, one queued";
  svc.Release();
}

// Close returns once the replies of the requests in flight are written,
// even to a slow reader, and the peer gets every byte of them.
TEST_F(ServerTest, CloseReturnsAfterTheRepliesInFlightAreWritten) {
  StartServer({.CloseWait = 20s});
  auto peer = SmallWindowPeer();
  peer.SendRaw(
      Frames({Request(2, "echo", "Hold"), Request(1, "echo", "Big", std::to_string(8 << 20))}));
  WaitLoad([](const ServerLoad& l) { return l.requests_read == 2 && l.queued_reply_bytes > 0; });
  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  // The held call finishes 300 ms into the Close.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    svc.Release();
  });
  peer.SetPace(64 << 10, 1ms);
  std::map<uint64_t, std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto [resp, err] = peer.Read();
    ASSERT_FALSE(err) << err.Text();
    BytesValue v;  // the same wire form as the text reply of Hold
    ASSERT_TRUE(v.ParseFromString(resp.Data));
    got[resp.header.Seq] = v.value();
  }
  EXPECT_EQ(got[1], std::string(8 << 20, 'b'));
  EXPECT_EQ(got[2], "held");
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(peer.Read().second, tcp::ErrEndOfStream);
}

// Requests already read are answered when reading ends: after the peer's
// clean end of stream, and after a broken frame that came in the same write
// as good ones. The connection closes after the last reply.
TEST_F(ServerTest, RequestsReadBeforeTheEndOfReadingAreAnswered) {
  StartServer();
  auto frames = Frames;
  struct Case {
    std::string name;
    std::string bytes;
    bool half_close;
    std::string log;  // a line the server writes, when not empty
  } cases[] = {
      {"half-close after requests",
       frames({Request(1, "echo", "Slow", "200"), Request(2, "echo", "Say", "x"),
               Request(3, "echo", "Slow", "100")}),
       true, ""},
      {"good frames then a broken one in one write",
       frames({Request(1, "echo", "Slow", "200"), Request(2, "echo", "Say", "x"),
               Request(3, "echo", "Slow", "100")}) +
           "GET / HTTP/1.1\r\n\r\n",
       false, "failed to read request: protocol invalid, 4, 71, 69"},
      {"half-close inside a frame",
       frames({Request(1, "echo", "Slow", "200"), Request(2, "echo", "Say", "x"),
               Request(3, "echo", "Slow", "100")}) +
           frames({Request(4, "echo", "Say", "cut")}).substr(0, 10),
       true, "failed to read request: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto peer = Dial();
    peer.SendRaw(c.bytes);
    if (c.half_close) peer.ShutdownWrite();
    std::set<uint64_t> seqs;
    for (int i = 0; i < 3; ++i) {
      auto [resp, err] = peer.Read();
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(resp.header.Status, StatusOK) << c.name << ": " << resp.header.Error;
      seqs.insert(resp.header.Seq);
    }
    EXPECT_EQ(seqs, (std::set<uint64_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(peer.Read().second, tcp::ErrEndOfStream) << c.name << ": closed after the replies";
    if (!c.log.empty()) EXPECT_TRUE(logs->WaitFor(c.log)) << c.name;
  }
  EXPECT_FALSE(logs->Has("failed to write data")) << testing::PrintToString(logs->Lines());
  WaitLoad([](const ServerLoad& l) { return l.connections == 0; });
}

// After a broken frame the peer keeps sending: bytes the server no longer
// reads. Closing over them would reset the connection and throw away the
// part of the reply still in the kernel's send buffer; the server drops
// them instead and the slow reader gets its whole reply, then the end.
TEST_F(ServerTest, ReplyAfterABrokenFrameSurvivesInputLeftUnread) {
  StartServer();
  auto peer = SmallWindowPeer();
  const size_t kReply = 2 << 20;
  peer.SendRaw(Frames({Request(1, "echo", "Big", std::to_string(kReply))}) +
               "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(logs->WaitFor("failed to read request: protocol invalid, 4, 71, 69"));
  peer.SendRaw(std::string(64 << 10, 'j'));
  // Read slowly: the server is done writing while much of the reply still
  // waits in its kernel.
  peer.SetPace(16 << 10, 1ms);
  auto [resp, err] = peer.Read();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.header.Seq, 1u);
  BytesValue v;
  ASSERT_TRUE(v.ParseFromString(resp.Data));
  EXPECT_EQ(v.value().size(), kReply);
  EXPECT_EQ(peer.Read().second, tcp::ErrEndOfStream);
}

// A reply too large for a frame is answered with an error naming its size;
// the cause is logged once.
TEST_F(ServerTest, ReplyAboveTheFrameLimitIsAnsweredWithItsSize) {
  StartServer();
  auto peer = Dial();
  peer.Send(Request(1, "echo", "Big", std::to_string(tcp::kMaxFrameLength)));
  auto [resp, err] = peer.Read();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.header.Seq, 1u);
  EXPECT_EQ(resp.header.Status, StatusError);
  EXPECT_TRUE(resp.Data.empty());
  const std::string& text = resp.header.Error;
  EXPECT_TRUE(text.starts_with("failed to encode message: frame of 167772"))
      << text;  // 16777216 bytes of body plus header and length fields
  EXPECT_TRUE(text.ends_with(" bytes exceeds 16777216")) << text;
  std::vector<std::string> lines;
  for (const auto& l : logs->Lines()) {
    if (l.find("exceeds") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "morvex.server.writeErrorResponse: server.requestHandle: " + text);
  peer.Send(Request(2, "echo", "Say", "still served"));
  EXPECT_EQ(peer.Read().first.header.Status, StatusOK);
}

// A peer that sends and never reads: once its queued replies pass the
// bound, the server stops reading it (the peer's sends block in TCP), while
// other connections are served; when the peer reads again, every request
// it sent is answered.
TEST_F(ServerTest, StopsReadingAPeerThatDoesNotReadItsReplies) {
  const size_t kLimit = 256 << 10;
  StartServer({.MaxQueuedReplyBytes = kLimit, .MaxRequestBytes = kLimit, .MaxRequests = 64});
  auto greedy = SmallWindowPeerSocket();
  greedy.non_blocking(true);
  std::string arg(64 << 10, 'a');
  std::string frame;
  ASSERT_FALSE(tcp::AppendFrame(Request(0, "echo", "Say", arg), frame));
  // Send whole frames until the socket takes nothing for 300 ms (bounded).
  size_t sent_frames = 0, partial = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent_frames < 4000 && std::chrono::steady_clock::now() - last_progress < 300ms) {
    boost::system::error_code ec;
    size_t n =
        greedy.write_some(boost::asio::buffer(frame.data() + partial, frame.size() - partial), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    last_progress = std::chrono::steady_clock::now();
    partial += n;
    if (partial == frame.size()) {
      partial = 0;
      ++sent_frames;
    }
  }
  ASSERT_LT(sent_frames, 4000u) << "the server kept reading";
  // Paused with no call running: a call ending may still let the reader
  // take one more frame (its lease was among the bounds), nothing after.
  WaitLoad([](const ServerLoad& l) { return l.paused_readers == 1 && l.tasks == 0; });
  auto load = server->Load();
  // The queue's bound, crossed by at most one reply, plus the replies of the
  // requests that were already running (echoes: as large as their requests).
  EXPECT_LE(load.queued_reply_bytes, 2 * (kLimit + frame.size()));
  EXPECT_LE(load.request_bytes, kLimit + frame.size());
  EXPECT_LE(bufferpool::DefaultPool().KeptBytes(), bufferpool::Pool::kMaxKeptBytes);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->Load().requests_read, load.requests_read) << "reading stays stopped";

  auto other = Dial();
  other.Send(Request(1, "echo", "Say", "other"));
  auto [resp, err] = other.Read();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.header.Status, StatusOK) << "other connections are served";

  // Reading again: the rest of the last frame goes out, and every frame
  // sent gets its reply.
  greedy.non_blocking(false);
  size_t want = sent_frames + (partial > 0 ? 1 : 0);
  int fd = greedy.native_handle();
  RawPeer reader(std::move(greedy));
  auto rest = std::async(std::launch::async, [&, fd, partial] {
    for (size_t off = partial; off < frame.size();) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) != 1) return;
      ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return;
      if (n > 0) off += static_cast<size_t>(n);
    }
  });
  for (size_t i = 0; i < want; ++i) {
    auto [r, rerr] = reader.Read();
    ASSERT_FALSE(rerr) << i << ": " << rerr.Text();
    ASSERT_EQ(r.header.Status, StatusOK) << r.header.Error;
  }
  rest.get();
  EXPECT_GT(server->Load().requests_read, load.requests_read);
}

// Requests running count against their connection's bounds:
// a peer that floods a slow method never has more than the bound read.
TEST_F(ServerTest, RequestsReadAndUnfinishedAreBounded) {
  Message padded = Request(0, "echo", "Slow", "20");
  padded.header.Meta = {{"pad", std::string(64 << 10, 'p')}};
  struct Case {
    std::string name;
    ServerOption opt;
    Message req;
    // The most request bytes the server may hold at once: base plus this
    // many frames.
    size_t base, frames;
  } cases[] = {
      {"count", {.MaxRequests = 4}, Request(0, "echo", "Slow", "20"), 0, 4},
      {"bytes", {.MaxRequestBytes = 256 << 10}, padded, 256 << 10, 1},
  };
  for (auto& c : cases) {
    StartServer(c.opt);
    auto peer = Dial();
    const int kRequests = 30;
    std::vector<Message> reqs;
    for (int i = 1; i <= kRequests; ++i) {
      c.req.header.Seq = static_cast<uint64_t>(i);
      reqs.push_back(c.req);
    }
    auto bytes = Frames(reqs);
    const size_t max_bytes = c.base + c.frames * Frames({reqs.back()}).size();
    auto sending = std::async(std::launch::async, [&] { peer.SendRaw(bytes); });
    std::atomic<bool> done{false};
    size_t most = 0;
    auto watch = std::async(std::launch::async, [&] {
      while (!done) {
        most = std::max(most, server->Load().request_bytes);
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < kRequests; ++i) {
      auto [resp, err] = peer.Read();
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(resp.header.Status, StatusOK) << c.name;
    }
    done = true;
    watch.get();
    sending.get();
    EXPECT_GT(most, 0u) << c.name;
    EXPECT_LE(most, max_bytes) << c.name;
    EXPECT_FALSE(server->Close()) << c.name;
    server.reset();
  }
}

// A peer whose replies stay queued past WriteStallTimeout loses its
// connection; the server lets go of the memory.
TEST_F(ServerTest, ClosesAConnectionThatDoesNotReadItsReplies) {
  StartServer({.MaxQueuedReplyBytes = 64 << 10, .WriteStallTimeout = 300ms});
  auto peer = SmallWindowPeer();
  peer.Send(Request(1, "echo", "Big", std::to_string(4 << 20)));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!logs->Has("closed: replies not read for 300ms") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs->Has("closed: replies not read for 300ms"))
      << testing::PrintToString(logs->Lines());
  WaitLoad([](const ServerLoad& l) { return l.connections == 0 && l.queued_reply_bytes == 0; });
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
  EXPECT_EQ(NewServer("x", {.MaxTasks = 0}).second.Text(),
            "morvex.NewServer: MaxTasks must be at least 1");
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
  StartServer();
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

// Calls waiting in a slow method hold a task each, not a thread: a call on
// another connection is answered while all of them are still waiting, also
// with the runtime on a single thread.
TEST_F(ServerTest, SlowCallsDoNotHoldUpOtherCalls) {
  for (size_t threads : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << threads << " runtime threads");
    svc.released.Reset();
    runtime = std::make_unique<task::Runtime>(task::RuntimeOptions{.threads = threads});
    const int kSlow = 64;
    StartServer({.Runtime = runtime.get(), .MaxRequestsUnread = kSlow});
    auto slow = Dial();
    SendHolds(slow, 1, kSlow);
    WaitLoad([&](const ServerLoad& l) { return l.tasks == kSlow && svc.holding == kSlow; });

    auto other = Dial();
    other.Send(Request(100, "echo", "Say", "fast"));
    auto [resp, err] = other.Read();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.header.Status, StatusOK) << resp.header.Error;
    EXPECT_EQ(svc.holding.load(), kSlow) << "answered while every slow call still waits";
    Message hb;
    hb.header.Seq = 101;
    hb.header.Type = MessageTypeHeartbeat;
    other.Send(hb);
    EXPECT_EQ(other.Read().first.header.Seq, 101u);

    svc.Release();
    std::set<uint64_t> seqs;
    for (int i = 0; i < kSlow; ++i) {
      auto [r, rerr] = slow.Read();
      ASSERT_FALSE(rerr) << rerr.Text();
      EXPECT_EQ(r.header.Status, StatusOK) << r.header.Error;
      seqs.insert(r.header.Seq);
    }
    EXPECT_EQ(seqs.size(), size_t{kSlow});
    EXPECT_FALSE(server->Close());
    server.reset();
    runtime.reset();
  }
}

// Close with thousands of tasks in flight: every call is answered, frames
// that arrive after Close began get the close error, the connections end
// and Close reports success.
TEST_F(ServerTest, CloseAnswersThousandsOfTasksInFlight) {
  const int kConns = 8, kPerConn = 250 / kScale, kTotal = kConns * kPerConn;
  StartServer({.MaxRequestsUnread = kPerConn});
  std::vector<RawPeer> peers;
  for (int c = 0; c < kConns; ++c) {
    peers.push_back(Dial());
    SendHolds(peers.back(), static_cast<uint64_t>(c * kPerConn + 1), kPerConn);
  }
  WaitLoad([&](const ServerLoad& l) {
    return l.tasks == static_cast<size_t>(kTotal) && svc.holding == kTotal;
  });

  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  for (int i = 0; i < 500 && registry->GetServices("echo").size() == 1; ++i)
    std::this_thread::sleep_for(5ms);  // Close has begun: deregistered
  peers[0].Send(Request(1000000, "echo", "Say", "late"));
  std::this_thread::sleep_for(50ms);
  svc.Release();

  int held = 0, refused = 0;
  for (int c = 0; c < kConns; ++c) {
    int want = kPerConn + (c == 0 ? 1 : 0);
    for (int i = 0; i < want; ++i) {
      auto [r, err] = peers[c].Read();
      ASSERT_FALSE(err) << "connection " << c << ": " << err.Text();
      if (r.header.Status == StatusOK) {
        ++held;
      } else {
        EXPECT_EQ(r.header.Error, "connection is shut down");
        EXPECT_EQ(r.header.Seq, 1000000u);
        ++refused;
      }
    }
    EXPECT_EQ(peers[c].Read().second, tcp::ErrEndOfStream) << "connection " << c;
  }
  EXPECT_EQ(held, kTotal);
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(server->Load().tasks, 0u);
}

// At the cap on tasks in flight the server stops reading; no more than the
// cap run at once, and every call is answered once the running ones end.
TEST_F(ServerTest, TasksInFlightStayWithinTheCap) {
  const size_t kCap = 8;
  const int kConns = 4, kPerConn = 10;
  // Every call may start as far as the reply window goes: the cap alone
  // holds them back here.
  StartServer({.MaxTasks = kCap, .MaxRequestsUnread = kPerConn});
  std::vector<RawPeer> peers;
  for (int c = 0; c < kConns; ++c) {
    peers.push_back(Dial());
    SendHolds(peers.back(), static_cast<uint64_t>(c * kPerConn + 1), kPerConn);
  }
  WaitLoad([&](const ServerLoad& l) {
    return l.tasks == kCap && l.paused_readers == kConns && svc.holding == int{kCap};
  });
  std::this_thread::sleep_for(100ms);  // a reader that went on would show here
  auto load = server->Load();
  EXPECT_EQ(load.tasks, kCap);
  EXPECT_EQ(load.requests_read, kCap) << "frames beyond the cap wait unread";
  EXPECT_EQ(load.paused_readers, size_t{kConns});
  EXPECT_EQ(svc.holding.load(), static_cast<int>(kCap));

  // A heartbeat waits behind the cap like any frame.
  auto late = Dial();
  Message hb;
  hb.header.Seq = 500;
  hb.header.Type = MessageTypeHeartbeat;
  late.Send(hb);

  svc.Release();
  for (int c = 0; c < kConns; ++c) {
    std::set<uint64_t> seqs;
    for (int i = 0; i < kPerConn; ++i) {
      auto [r, err] = peers[c].Read();
      ASSERT_FALSE(err) << "connection " << c << ": " << err.Text();
      EXPECT_EQ(r.header.Status, StatusOK) << r.header.Error;
      seqs.insert(r.header.Seq);
    }
    EXPECT_EQ(seqs.size(), size_t{kPerConn}) << "connection " << c;
  }
  auto [r, err] = late.Read();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.header.Seq, 500u);
  EXPECT_EQ(svc.most_holding.load(), static_cast<int>(kCap));
  WaitLoad([](const ServerLoad& l) { return l.tasks == 0 && l.paused_readers == 0; });
}

// A runtime with fewer stacks than the cap: the frame whose task finds no
// stack waits for one (nothing aborts), the server hands out no further
// frame meanwhile, as at the cap, no more calls than stacks run at once,
// and every call is answered once stacks free.
TEST_F(ServerTest, FramesWaitForAStackWhenStacksRunOut) {
  const size_t kStacks = 3, kCap = 8;
  const int kConns = 4, kPerConn = 5;
  // One thread, no hand-over: frames are handed out one after the other.
  runtime = std::make_unique<task::Runtime>(
      task::RuntimeOptions{
          .threads = 1, .handover_after = task::Clock::duration::zero(), .max_stacks = kStacks});
  StartServer({.Runtime = runtime.get(), .MaxTasks = kCap, .MaxRequestsUnread = kPerConn});
  std::vector<RawPeer> peers;
  for (int c = 0; c < kConns; ++c) {
    peers.push_back(Dial());
    SendHolds(peers.back(), static_cast<uint64_t>(c * kPerConn + 1), kPerConn);
  }
  // Three calls hold the stacks, a fourth waits for one, the rest unread.
  WaitLoad([&](const ServerLoad& l) {
    return l.stack_waits == 1 && l.paused_readers == kConns && svc.holding == int{kStacks};
  });
  std::this_thread::sleep_for(100ms);  // a reader that went on would show here
  auto load = server->Load();
  EXPECT_EQ(load.tasks, kStacks + 1);
  EXPECT_EQ(load.requests_read, kStacks + 1) << "frames wait unread while stacks are short";
  EXPECT_EQ(load.stack_waits, 1u);
  EXPECT_EQ(runtime->Live(), kStacks + 1);

  svc.Release();
  for (int c = 0; c < kConns; ++c) {
    std::set<uint64_t> seqs;
    for (int i = 0; i < kPerConn; ++i) {
      auto [r, err] = peers[c].Read();
      ASSERT_FALSE(err) << "connection " << c << ": " << err.Text();
      EXPECT_EQ(r.header.Status, StatusOK) << r.header.Error;
      seqs.insert(r.header.Seq);
    }
    EXPECT_EQ(seqs.size(), size_t{kPerConn}) << "connection " << c;
  }
  EXPECT_EQ(svc.most_holding.load(), static_cast<int>(kStacks));
  EXPECT_EQ(server->Load().requests_read, size_t{kConns * kPerConn});
  WaitLoad([](const ServerLoad& l) { return l.tasks == 0 && l.paused_readers == 0; });
}

// A peer that never reads, asking for replies far larger than its
// requests in one write: the connection starts a few calls, queues their
// replies and starts no more; the queue stays within its bound plus those
// few replies, and every call is answered once the peer reads.
TEST_F(ServerTest, RepliesLargerThanRequestsStayWithinTheBoundPlusAFew) {
  const size_t kBound = 1 << 20, kFew = 2;
  // Larger than the kernel's send buffer (4 MiB at most by default), so no
  // reply is ever written whole while the peer does not read.
  const size_t kReply = 8 << 20;
  // More calls than the few the reader may start. Under TSan each reply
  // crawls through the small window (12 took about 18 s alone on 2 CPUs,
  // past two minutes beside other tests), so fewer are sent there.
#if defined(__SANITIZE_THREAD__)
  const int kRequests = 4;
#else
  const int kRequests = 12;
#endif
  StartServer({.MaxQueuedReplyBytes = kBound, .MaxRequestsUnread = kFew});
  auto peer = SmallWindowPeer();
  std::vector<Message> reqs;
  for (int i = 1; i <= kRequests; ++i)
    reqs.push_back(Request(static_cast<uint64_t>(i), "echo", "Big", std::to_string(kReply)));
  peer.SendRaw(Frames(reqs));
  WaitLoad([](const ServerLoad& l) {
    return l.tasks == 0 && l.paused_readers == 1 && l.queued_reply_bytes > 0;
  });
  std::this_thread::sleep_for(100ms);  // a reader that went on would show here
  auto load = server->Load();
  EXPECT_LE(load.queued_reply_bytes, kBound + kFew * (kReply + 64));
  EXPECT_LE(load.requests_read, kFew) << "every call started queues a reply above the bound";

  for (int i = 0; i < kRequests; ++i) {
    auto [r, err] = peer.Read();
    ASSERT_FALSE(err) << i << ": " << err.Text();
    ASSERT_EQ(r.header.Status, StatusOK) << r.header.Error;
    EXPECT_EQ(r.Data.size(), kReply + 5) << "field tag and length";
  }
  WaitLoad([](const ServerLoad& l) { return l.queued_reply_bytes == 0 && l.tasks == 0; });
}

// Calls that ask for no reply, heartbeats and calls of methods not served
// here answer with no more than their own size: the reply window does not
// hold them back behind calls still running.
TEST_F(ServerTest, ReplyWindowCountsOnlyCallsThatAnswer) {
  StartServer({.MaxRequestsUnread = 1});
  auto peer = Dial();
  Message quiet = Request(2, "echo", "Count");
  quiet.header.Meta = {{std::string(kIgnoreReplyKey), "1"}};
  Message hb;
  hb.header.Seq = 3;
  hb.header.Type = MessageTypeHeartbeat;
  peer.SendRaw(Frames({Request(1, "echo", "Hold"), quiet, hb, Request(4, "echo", "Nope")}));
  std::map<uint64_t, Message> got;
  for (int i = 0; i < 2; ++i) {
    auto [r, err] = peer.Read();
    ASSERT_FALSE(err) << err.Text();
    got[r.header.Seq] = r;
  }
  EXPECT_EQ(got[3].header.Type, MessageTypeHeartbeat);
  EXPECT_EQ(got[4].header.Error, "can not find method: Nope");
  EXPECT_TRUE(testutil::WaitWhile([&] { return svc.counted == 0; }));
  svc.Release();
  EXPECT_EQ(peer.Read().first.header.Seq, 1u);
}

// The start of a frame larger than the free budget waits unread until the
// frame ahead of it is whole; both frames, above MaxRequestBytes, complete.
TEST_F(ServerTest, FramesBeingReadShareTheBudget) {
  budget = std::make_unique<socket::FrameBudget>(1 << 20);
  StartServer({.MaxRequestBytes = 256 << 10, .FrameBudget = budget.get()});
  std::string first = Frames({Request(1, "echo", "Say", std::string(700 << 10, 'a'))});
  std::string second = Frames({Request(2, "echo", "Say", std::string(700 << 10, 'b'))});
  auto a = Dial();
  auto b = Dial();
  a.SendRaw(first.substr(0, 100 << 10));
  ASSERT_TRUE(testutil::WaitWhile([&] { return budget->Used() != first.size(); }));
  b.SendRaw(second.substr(0, 100 << 10));
  ASSERT_TRUE(testutil::WaitWhile([&] { return budget->Waiting() != 1; }));
  WaitLoad([](const ServerLoad& l) { return l.paused_readers == 1; });
  EXPECT_EQ(budget->Used(), first.size()) << "the second frame holds nothing";
  // The rest of the second frame stays in the sockets meanwhile.
  auto rest_b = std::async(std::launch::async, [&] { b.SendRaw(second.substr(100 << 10)); });

  a.SendRaw(first.substr(100 << 10));
  auto [ra, erra] = a.Read();
  ASSERT_FALSE(erra) << erra.Text();
  EXPECT_EQ(ra.header.Status, StatusOK) << ra.header.Error;
  auto [rb, errb] = b.Read();
  ASSERT_FALSE(errb) << errb.Text();
  EXPECT_EQ(rb.header.Status, StatusOK) << rb.header.Error;
  rest_b.get();
  EXPECT_TRUE(testutil::WaitWhile([&] { return budget->Used() != 0; }));
}

// A frame not whole within FrameReadTimeout ends the reading: the request
// read before it is answered, the connection closes, the budget is free.
TEST_F(ServerTest, AFrameNotWholeInTimeEndsTheConnection) {
  budget = std::make_unique<socket::FrameBudget>(4 << 20);
  StartServer({.FrameReadTimeout = 300ms, .FrameBudget = budget.get()});
  std::string big = Frames({Request(2, "echo", "Say", std::string(1 << 20, 'a'))});
  for (size_t sent : {size_t{3}, size_t{100 << 10}}) {  // without and with a reservation
    SCOPED_TRACE(sent);
    auto peer = Dial();
    peer.SendRaw(Frames({Request(1, "echo", "Say", "whole")}) + big.substr(0, sent));
    auto [r, err] = peer.Read();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.header.Seq, 1u);
    auto end = std::chrono::steady_clock::now() + 10s;
    errors::Error last;
    while (std::chrono::steady_clock::now() < end) {
      last = peer.Read().second;
      if (last && last.Text().find("timed out") == std::string::npos &&
          last.Text().find("temporarily unavailable") == std::string::npos)
        break;
    }
    EXPECT_EQ(last, tcp::ErrEndOfStream) << last.Text();
    EXPECT_TRUE(logs->WaitFor("failed to read request: frame not read in time (300ms)"));
    EXPECT_TRUE(testutil::WaitWhile([&] { return budget->Used() != 0; }));
  }
}

// Connections that arrive while Close waits, and those still in the
// listener's backlog when it stops waiting, get an answer to the request
// they sent, never a reset.
TEST_F(ServerTest, CloseAnswersConnectionsNotYetAccepted) {
  // No hand-over: the premise is one thread running one task at a time.
  runtime = std::make_unique<task::Runtime>(
      task::RuntimeOptions{.threads = 1, .handover_after = task::Clock::duration::zero()});
  StartServer({.Runtime = runtime.get(), .CloseWait = 5s});
  auto holder = Dial();
  holder.Send(Request(1, "echo", "Hold"));
  WaitLoad([](const ServerLoad& l) { return l.tasks == 1; });

  // The runtime's only loop is busy: connections wait in the backlog.
  task::Event blocked, unblock;
  boost::asio::post(runtime->Io(), [&] {
    blocked.Set();
    (void)unblock.WaitUntil(task::Clock::now() + 10s);
  });
  ASSERT_TRUE(blocked.WaitUntil(task::Clock::now() + 5s));
  const int kEarly = 30, kLate = 30;
  std::vector<RawPeer> peers;
  for (int i = 0; i < kEarly; ++i) {
    peers.push_back(Dial());
    peers.back().Send(Request(100 + i, "echo", "Say", "early"));
  }
  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  ASSERT_TRUE(testutil::WaitWhile([&] { return !registry->GetServices("echo").empty(); }));
  unblock.Set();
  // Close waits for the held call: these arrive meanwhile.
  for (int i = 0; i < kLate; ++i) {
    peers.push_back(Dial());
    peers.back().Send(Request(200 + i, "echo", "Say", "late"));
  }
  svc.Release();
  EXPECT_EQ(holder.Read().first.header.Status, StatusOK);
  for (size_t i = 0; i < peers.size(); ++i) {
    auto [r, err] = peers[i].Read();
    ASSERT_FALSE(err) << "connection " << i << ": " << err.Text();
    EXPECT_EQ(r.header.Error, "connection is shut down") << "connection " << i;
    EXPECT_EQ(peers[i].Read().second, tcp::ErrEndOfStream) << "connection " << i;
  }
  EXPECT_FALSE(closed.get());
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
