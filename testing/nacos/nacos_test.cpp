#include "testing/nacos/nacos.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

#include "pkg/json/value.h"
#include "testing/harness/process.h"

namespace sharesrv::testkit {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

struct Answer {
  int status = 0;  // 0: no answer (connection failed or closed)
  std::string body;
};

// One request on a fresh loopback connection.
Answer Send(int port, http::verb method, const std::string& target, const std::string& form = "") {
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  boost::beast::error_code ec;
  stream.expires_after(5s);
  stream.socket().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                          ec);
  // Any failed step from here on returns the default Answer, so a refused connection and one
  // closed without a reply both show as status 0.
  if (ec) return {};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!form.empty()) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = form;
  }
  // Sets Content-Length from the body, so it must come after the body is filled in; without it the
  // receiver could not tell where the form ends.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return {};
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

// The hosts of a list reply as "ip:port" texts.
std::vector<std::string> Hosts(const std::string& body) {
  auto [doc, err] = json::Parse(body);
  std::vector<std::string> out;
  // A marker entry rather than an empty list, so that a broken reply cannot pass a check that
  // expects no hosts.
  if (err) return {"<bad json>"};
  // A reply without a "hosts" member gives the same empty result as one with an empty array.
  for (const auto& m : doc.members) {
    if (m.key != "hosts") continue;
    for (const auto& h : m.value.items) {
      std::string ip, port;
      for (const auto& f : h.members) {
        if (f.key == "ip") ip = f.value.text;
        if (f.key == "port") port = f.value.text;
      }
      out.push_back(ip + ":" + port);
    }
  }
  return out;
}

// Waits (at most 5 s) until the stand-in holds a request.
bool WaitHeld(const NacosStandIn& nacos) {
  for (int i = 0; i < 5000 && nacos.Held() == 0; ++i) std::this_thread::sleep_for(1ms);
  return nacos.Held() > 0;
}

constexpr const char* kInstance = "/nacos/v1/ns/instance";
// The query is already open here, so the tests add filters with "&", as in kList +
// "&healthyOnly=true".
constexpr const char* kList = "/nacos/v1/ns/instance/list?serviceName=merchant";

TEST(NacosStandIn, RoutesAndParameters) {
  NacosStandIn nacos;
  ASSERT_FALSE(nacos.Start());
  int p = nacos.port();

  struct Case {
    http::verb method;
    std::string target, form;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {http::verb::post, kInstance, "serviceName=merchant&ip=10.0.0.1&port=9000&weight=10", 200,
       "ok"},
      {http::verb::post,
       std::string(kInstance) + "?serviceName=DEFAULT_GROUP%40%40merchant&ip=10.0.0.2&port=9000",
       "clusterName=east&healthy=false", 200, "ok"},
      {http::verb::post, kInstance, "serviceName=merchant&ip=10.0.0.3&port=9000&namespaceId=other",
       200, "ok"},
      {http::verb::post, kInstance, "ip=10.0.0.1&port=9000", 400,
       "caused: Param 'serviceName' is required.;"},
      {http::verb::post, kInstance, "serviceName=merchant&port=9000", 400,
       "caused: Param 'ip' is required.;"},
      {http::verb::post, kInstance, "serviceName=merchant&ip=a", 400,
       "caused: Param 'port' is required.;"},
      {http::verb::post, kInstance, "serviceName=merchant&ip=a&port=9x", 400,
       "caused: port is invalid: 9x;"},
      {http::verb::post, kInstance, "serviceName=merchant&ip=a&port=0", 400,
       "caused: port is invalid: 0;"},
      {http::verb::get, "/nacos/v1/ns/nothing", "", 404, "no such route"},
      {http::verb::put, "/nacos/v1/ns/instance/beat", "serviceName=merchant&ip=10.0.0.9&port=1",
       200, R"({"clientBeatInterval":5000,"code":20404,"lightBeatEnabled":true})"},
      // ip and port read from the beat document
      {http::verb::put, "/nacos/v1/ns/instance/beat",
       "serviceName=merchant&beat=%7B%22ip%22%3A%2210.0.0.1%22%2C%22port%22%3A9000%7D", 200,
       R"({"clientBeatInterval":5000,"code":10200,"lightBeatEnabled":true})"},
  };
  for (const auto& c : cases) {
    Answer a = Send(p, c.method, c.target, c.form);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.form;
    EXPECT_EQ(a.body, c.body) << c.target << " " << c.form;
  }

  EXPECT_EQ(Hosts(Send(p, http::verb::get, kList).body),
            (std::vector<std::string>{"10.0.0.1:9000", "10.0.0.2:9000"}));
  EXPECT_EQ(Hosts(Send(p, http::verb::get, std::string(kList) + "&healthyOnly=true").body),
            std::vector<std::string>{"10.0.0.1:9000"});
  EXPECT_EQ(Hosts(Send(p, http::verb::get, std::string(kList) + "&clusters=east,west").body),
            std::vector<std::string>{"10.0.0.2:9000"});
  EXPECT_EQ(Hosts(Send(p, http::verb::get, std::string(kList) + "&namespaceId=other").body),
            std::vector<std::string>{"10.0.0.3:9000"});
  Answer unknown = Send(p, http::verb::get, "/nacos/v1/ns/instance/list?serviceName=nobody");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(Hosts(unknown.body).empty());

  auto inst = nacos.Instances("merchant");
  ASSERT_EQ(inst.size(), 2u);
  EXPECT_EQ(inst[0].weight, 10);
  // Counts the one beat that named this instance, whose ip and port came from the JSON in the beat
  // parameter.
  EXPECT_EQ(inst[0].beats, 1);
  EXPECT_EQ(inst[1].cluster, "east");
  EXPECT_FALSE(inst[1].healthy);
  // Three accepted and five rejected registrations: requests answered with 400 count too.
  EXPECT_EQ(nacos.Requests("POST /nacos/v1/ns/instance"), 8);
  // LastParams returns its map by value, so indexing the temporary is allowed; a missing key would
  // read as "" and fail the comparison.
  EXPECT_EQ(nacos.LastParams("PUT /nacos/v1/ns/instance/beat")["serviceName"], "merchant");

  EXPECT_EQ(Send(p, http::verb::delete_,
                 std::string(kInstance) + "?serviceName=merchant&ip=10.0.0.1&port=9000")
                .body,
            "ok");
  EXPECT_EQ(Hosts(Send(p, http::verb::get, kList).body), std::vector<std::string>{"10.0.0.2:9000"});
}

TEST(NacosStandIn, SwitchesFailHoldAndStop) {
  NacosStandIn nacos;
  ASSERT_FALSE(nacos.Start());
  int p = nacos.port();
  // Fields not named keep their defaults, so the instance starts healthy, which the hold check
  // below relies on.
  nacos.Put("merchant", {.ip = "10.0.0.1", .port = 9000});

  nacos.FailWith(503);
  EXPECT_EQ(Send(p, http::verb::get, kList).status, 503);
  nacos.FailWith(0);

  nacos.Hold(true);
  Answer held;
  // Send blocks until it has an answer, so it needs its own thread while this one changes the
  // instance and lifts the hold.
  std::thread t([&] { held = Send(p, http::verb::get, kList); });
  // The request must have arrived before the instance changes; otherwise it might come in after
  // the release and prove nothing about held requests.
  ASSERT_TRUE(WaitHeld(nacos));
  EXPECT_EQ(held.status, 0);
  nacos.SetHealthy("merchant", "10.0.0.1", 9000, false);  // answered as of its release
  nacos.Hold(false);
  t.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body.find("\"healthy\":true"), std::string::npos) << held.body;

  // Held requests get no answer when the stand-in stops.
  nacos.Hold(true);
  // Starts at 1 so that the 0 expected below can only come from Send, not from the initial value.
  Answer lost{1, ""};
  std::thread t2([&] { lost = Send(p, http::verb::get, kList); });
  ASSERT_TRUE(WaitHeld(nacos));
  // Has to come before the join: the thread is waiting for a reply that the hold keeps back, and
  // closing its connection is what ends the wait.
  nacos.Stop();
  t2.join();
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(Send(p, http::verb::get, kList).status, 0);  // refused

  // Lifted before the restart so that the list request below gets its answer.
  nacos.Hold(false);
  ASSERT_FALSE(nacos.Start());  // same port, same instances
  EXPECT_EQ(nacos.port(), p);
  EXPECT_EQ(Hosts(Send(p, http::verb::get, kList).body), std::vector<std::string>{"10.0.0.1:9000"});
}

TEST(NacosStandIn, InstancesWithoutBeatsExpire) {
  NacosStandIn nacos;
  ASSERT_FALSE(nacos.Start());
  nacos.SetBeatExpiry(50ms);
  nacos.Put("merchant", {.ip = "10.0.0.1", .port = 9000});
  nacos.Put("merchant", {.ip = "10.0.0.2", .port = 9000, .ephemeral = false});
  // Twice the expiry, so the first instance is overdue by the time of the list request. The second
  // has had no heartbeat either but stays, because it is not ephemeral.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Hosts(Send(nacos.port(), http::verb::get, kList).body),
            std::vector<std::string>{"10.0.0.2:9000"});
}

TEST(NacosStandIn, RunsAsAProcess) {
  int port = FreePort();
  ChildProcess proc;
  std::string log = MakeTempDir("nacos-standin") + "/out.log";
  ASSERT_TRUE(proc.Start({NACOS_STANDIN_BIN, "--port", std::to_string(port)}, log));
  // The child needs time to open its port; a request sent earlier could be refused. If the wait
  // fails, the child's log becomes the failure message.
  ASSERT_TRUE(WaitForPort(port, 10s)) << ReadFile(log);
  EXPECT_EQ(
      Send(port, http::verb::post, kInstance, "serviceName=merchant&ip=10.0.0.1&port=9000").body,
      "ok");
  EXPECT_EQ(Hosts(Send(port, http::verb::get, kList).body),
            std::vector<std::string>{"10.0.0.1:9000"});
  proc.Stop(5s);
  EXPECT_FALSE(proc.Running());
  EXPECT_NE(ReadFile(log).find("nacos-standin listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  // Cuts "/out.log" off the path, which leaves the temporary directory to delete.
  RemoveTree(log.substr(0, log.rfind('/')));
}

}  // namespace
}  // namespace sharesrv::testkit
