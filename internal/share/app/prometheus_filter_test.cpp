// PrometheusFilter on a real RPC server: ok, failed, unknown-method and
// heartbeat frames counted, read back from the metrics page.

#include "internal/share/app/prometheus_filter.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "api/pb/api.pb.h"
#include "internal/prometheus/prometheus.h"
#include "morvex/test_util.h"
#include "pkg/web/engine.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;

// Two handlers with the same signature, one for each status label; the text returned by Fail is
// what should turn its call into "failed".
struct Svc {
  errors::Error Ok(const morvex::Context&, const pb::ArgLimit&, pb::LimitInfo* r) {
    r->set_shared(1);
    return {};
  }
  errors::Error Fail(const morvex::Context&, const pb::ArgLimit&, pb::LimitInfo*) {
    return errors::New("no such player");
  }
};

// The value of the sample of `name` whose labels include every one of
// `labels`; -1 when there is none.
double Sample(const std::string& body, const std::string& name, const std::vector<std::string>& labels) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // The brace ends the metric name, so a longer name with the same start does not match, nor do
    // lines starting with "#".
    if (!line.starts_with(name + "{")) continue;
    bool all = true;
    // Labels are searched one by one as text, so their order in the line does not matter.
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    // The value follows the last space: a line ending in "} 2" gives 2.
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

class PrometheusFilterTest : public morvex::testutil::FrameworkTest {};

TEST_F(PrometheusFilterTest, CountsOkFailedUnknownAndHeartbeats) {
  prometheus::Init("morvex", "share_srv", "test", "127.0.0.1");
  Svc svc;
  auto [srv, err] = morvex::NewServer("share", {.Workers = 2, .IOThreads = 1});
  ASSERT_FALSE(err);
  // The filter gets exactly the two names registered below, so the made-up name has to fall under
  // "unmatched".
  srv->AddFilter(std::make_shared<PrometheusFilter>(std::set<std::string, std::less<>>{"Ok", "Fail"}));
  ASSERT_FALSE(srv->Register(&svc, {morvex::Method("Ok", &Svc::Ok), morvex::Method("Fail", &Svc::Fail)}));
  // Port 0 lets the system pick a free port; Addr() tells the peer which one.
  ASSERT_FALSE(srv->Start("tcp", "127.0.0.1:0"));

  boost::asio::io_context io;
  auto peer = morvex::testutil::RawPeer::Connect(io, srv->Addr());
  uint64_t seq = 0;
  // Sends one frame and reads its reply before the next one goes out. Failed calls and heartbeats
  // must be answered too: a handler's error comes inside the reply, while rerr stands for a failed
  // read.
  auto send = [&](uint32_t type, const std::string& method) {
    morvex::Message m;
    m.header.Type = type;
    m.header.Seq = ++seq;
    m.header.Service = "share";
    m.header.Method = method;
    if (type == morvex::MessageTypeRequest) m.Data = pb::ArgLimit().SerializeAsString();
    peer.Send(m);
    auto [resp, rerr] = peer.Read();
    ASSERT_FALSE(rerr) << rerr.Text();
  };
  send(morvex::MessageTypeRequest, "Ok");
  send(morvex::MessageTypeRequest, "Ok");
  send(morvex::MessageTypeRequest, "Fail");
  // The slash and the quote make this name easy to find on the page if it ever got into a label.
  send(morvex::MessageTypeRequest, "Made/Up\"name");
  send(morvex::MessageTypeHeartbeat, "");

  web::Engine r;
  r.GET("/metric", prometheus::Handler());
  web::Request req{boost::beast::http::verb::get, "/metric", 11};
  // Calls the page's handler directly, without an HTTP connection.
  auto res = r.Handle(std::move(req), web::Peer(boost::asio::ip::make_address("127.0.0.1"), 1));
  ASSERT_EQ(res.result_int(), 200);
  const std::string& body = res.body();
  const std::string total = "morvex_sharesrv_RPC_total";
  EXPECT_EQ(Sample(body, total, {R"(method="Ok")", R"(status="ok")", R"(server="sharesrv")"}), 2) << body;
  EXPECT_EQ(Sample(body, total, {R"(method="Fail")", R"(status="failed")"}), 1) << body;
  EXPECT_EQ(Sample(body, total, {R"(method="unmatched")", R"(status="failed")"}), 1) << body;
  EXPECT_EQ(Sample(body, total, {R"(method="")", R"(status="ok")"}), 1) << body;
  EXPECT_EQ(body.find("Made/Up"), std::string::npos);
  // The duration series must have seen the same two "Ok" calls as the counter.
  EXPECT_EQ(Sample(body, "morvex_sharesrv_RPC_duration_count", {R"(method="Ok")", R"(status="ok")"}), 2) << body;
  EXPECT_FALSE(srv->Close());
}

}  // namespace
}  // namespace sharesrv::share
