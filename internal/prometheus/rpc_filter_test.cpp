/*
 * Runs a real RPC server with the filter installed, sends it raw frames and checks the counts in
 * the scraped text. The frames cover a success, a failure, an unknown method and a heartbeat.
 */
#include "internal/prometheus/rpc_filter.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "internal/prometheus/prometheus.h"
#include "morvex/test_util.h"
#include "pkg/web/engine.h"

namespace sharesrv::share {
namespace {

using google::protobuf::StringValue;

// One method that succeeds and one that returns an error, to produce both status values.
struct Svc {
  errors::Error Say(const morvex::Context&, const StringValue& arg, StringValue* reply) {
    reply->set_value(arg.value());
    return {};
  }
  errors::Error Fail(const morvex::Context&, const StringValue&, StringValue*) {
    return errors::New("boom");
  }
};

// Builds a request by hand, so a test can name a method that the server does not have.
morvex::Message Frame(uint64_t seq, uint32_t type, std::string method) {
  morvex::Message m;
  m.header.Seq = seq;
  m.header.Type = type;
  m.header.Service = "svc";
  m.header.Method = std::move(method);
  StringValue v;
  v.set_value("x");
  m.Data = v.SerializeAsString();
  return m;
}

// Calls the handler through an engine directly, without a listening server. Only the registry is
// shared with the code under test, so a new engine per call is enough.
std::string Scrape() {
  web::Engine e;
  e.GET("/metric", prometheus::Handler());
  web::Request r;
  r.method(boost::beast::http::verb::get);
  r.target("/metric");
  return e.Handle(std::move(r), web::Peer()).body();
}

class RPCFilter : public morvex::testutil::FrameworkTest {};

TEST_F(RPCFilter, CountsOkFailedHeartbeatsAndUnknownMethods) {
  prometheus::Init("morvex", "svc", "test", "127.0.0.1");
  Svc svc;
  auto [srv, err] = morvex::NewServer("svc", {});
  ASSERT_FALSE(err);
  // The list matches the methods registered below; a name missing here would be counted as
  // unmatched.
  srv->AddFilter(std::make_shared<PrometheusFilter>(std::vector<std::string>{"Say", "Fail"}));
  ASSERT_FALSE(
      srv->Register(&svc, {morvex::Method("Say", &Svc::Say), morvex::Method("Fail", &Svc::Fail)}));
  ASSERT_FALSE(srv->Start("tcp", ":0"));
  boost::asio::io_context io;
  auto peer = morvex::testutil::RawPeer::Connect(io, srv->Addr());
  peer.Send(Frame(1, morvex::MessageTypeRequest, "Say"));
  peer.Send(Frame(2, morvex::MessageTypeRequest, "Say"));
  peer.Send(Frame(3, morvex::MessageTypeRequest, "Fail"));
  peer.Send(Frame(4, morvex::MessageTypeRequest, "Nope"));
  // Sent without a method, so it is expected under the empty label and not under "unmatched".
  morvex::Message hb;
  hb.header.Seq = 5;
  hb.header.Type = morvex::MessageTypeHeartbeat;
  peer.Send(hb);
  // Five frames were sent, so five replies are read, the heartbeat's among them.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(peer.Read().second);
  ASSERT_FALSE(srv->Close());

  std::string text = Scrape();
  // Returns the sample value as text, from the end of the key to the end of the line, or "absent"
  // if there is no such series.
  auto count = [&](const std::string& method, const std::string& status) {
    std::string key = R"(morvex_svc_RPC_total{host="127.0.0.1",method=")" + method +
                      R"(",mode="test",server="svc",status=")" + status + "\"} ";
    size_t p = text.find(key);
    return p == std::string::npos
               ? std::string("absent")
               : text.substr(p + key.size(), text.find('\n', p) - p - key.size());
  };
  EXPECT_EQ(count("Say", "ok"), "2") << text;
  EXPECT_EQ(count("Fail", "failed"), "1");
  EXPECT_EQ(count("unmatched", "failed"), "1");
  EXPECT_EQ(count("", "ok"), "1");
  // The unknown name must not appear as a label at all, or callers could add series at will.
  EXPECT_EQ(text.find("method=\"Nope\""), std::string::npos);
  EXPECT_NE(
      text.find(
          R"(morvex_svc_RPC_duration_count{host="127.0.0.1",method="Say",mode="test",server="svc",status="ok"} 2)"),
      std::string::npos);
}

}  // namespace
}  // namespace sharesrv::share
