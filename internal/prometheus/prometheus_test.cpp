/*
 * Tests the metrics mainly through the text a scrape returns. Init takes effect once per process,
 * so the Metrics tests share one registry and use different paths and method names to keep their
 * exact counts apart. MetricServer puts the handler behind a real server on its own thread, and
 * Scrape fetches from it over HTTP. The case that needs other Init arguments runs in a child
 * process.
 */
#include "internal/prometheus/prometheus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/outside.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"
#include "pkg/web/engine.h"
#include "pkg/web/server.h"
#include "testing/harness/process.h"
#include "testing/httpc/client.h"

namespace sharesrv::prometheus {
namespace {

using namespace std::chrono_literals;

// Unpacks up to 1 MiB in one call. A damaged or cut stream, or a longer text, does not reach
// Z_STREAM_END and gives "<bad gzip>", which then fails the caller's search.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 31 is 15 + 16: the largest window, with gzip framing required, so a body in plain zlib format
  // would be rejected.
  inflateInit2(&zs, 31);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Serves Handler() on 127.0.0.1 for the test's lifetime.
struct MetricServer {
  web::Engine engine;
  std::unique_ptr<web::Server> srv;
  std::thread t;
  MetricServer() {
    // The listen address comes from the environment, so it is set before the server is built and
    // told to listen.
    setenv(web::kListenAddrEnv, "127.0.0.1", 1);
    engine.GET("/metric", Handler());
    srv = std::make_unique<web::Server>(engine, web::ServerOptions{});
    EXPECT_FALSE(srv->Listen());
    // Serve runs on its own thread so that the test body can go on and send requests.
    t = std::thread([this] { (void)srv->Serve(); });
  }
  ~MetricServer() {
    (void)srv->Shutdown(2s);
    // The join must follow Shutdown, which makes Serve return, and cannot be left out: destroying
    // a joinable std::thread ends the process.
    t.join();
  }
  testkit::HttpResponse Scrape(bool gzip) {
    std::vector<std::pair<std::string, std::string>> h;
    // gzip stands second, after a space and with a weight, so the handler has to split the list,
    // trim the entry and read q to accept it.
    if (gzip) h.emplace_back("Accept-Encoding", "deflate, gzip;q=0.8");
    auto [res, err] = testkit::HttpDo(srv->Port(), testkit::MakeRequest("GET", "/metric", h));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result.
    EXPECT_FALSE(err) << err.Text();
    return res;
  }
};

class Metrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init("morvex", "share_srv-2", "test", "127.0.0.1");
    Init("other", "other", "release", "10.0.0.1");  // changes nothing
    // The two sources add 3 + 4 = 7 to the gauge and stay for the life of the process, so 7 is the
    // least that the later tests can see.
    AddRoutineSource([] { return int64_t{3}; });
    AddRoutineSource([] { return int64_t{4}; });
  }
};

TEST(Valid, KeepsOnlyASCIILettersAndDigits) {
  EXPECT_EQ(valid("share_srv-2"), "sharesrv2");
  EXPECT_EQ(valid("Share Srv"), "ShareSrv");
  EXPECT_EQ(valid("分享服务"), "");
  EXPECT_EQ(valid(""), "");
}

TEST_F(Metrics, CountsAndExposition) {
  IncHTTPTotal("200", "POST", "/share/v2/share");
  IncHTTPTotal("200", "POST", "/share/v2/share");
  // 0.003 lies between the bounds 0.002 and 0.004. Buckets are cumulative, so the first stays at 0
  // and the second shows 1.
  ObserveHttpDuration("200", "POST", "/share/v2/share", 0.003);
  IncRPCTotal("ShareData", "ok");
  IncRPCTotal("", "ok");
  // 5.0 is above the last bound of 4.096, so only the +Inf bucket counts it.
  ObserveRPCDuration("ShareData", "failed", 5.0);

  // The zero expected below for code 200 holds only for the first scrape of the process, so this
  // test has to run before the others that scrape.
  MetricServer ms;
  auto first = ms.Scrape(false);
  ASSERT_EQ(first.result_int(), 200);
  EXPECT_EQ(std::string(first["Content-Type"]), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = first.body();
  for (
      const std::string want : {
          R"(morvex_sharesrv2_http_total{code="200",handler="/share/v2/share",host="127.0.0.1",method="POST",mode="test",server="sharesrv2"} 2)",
          R"(morvex_sharesrv2_RPC_total{host="127.0.0.1",method="",mode="test",server="sharesrv2",status="ok"} 1)",
          R"(morvex_sharesrv2_http_duration_bucket{code="200",handler="/share/v2/share",host="127.0.0.1",method="POST",mode="test",server="sharesrv2",le="0.004"} 1)",
          R"(morvex_sharesrv2_http_duration_bucket{code="200",handler="/share/v2/share",host="127.0.0.1",method="POST",mode="test",server="sharesrv2",le="0.002"} 0)",
          R"(morvex_sharesrv2_RPC_duration_bucket{host="127.0.0.1",method="ShareData",mode="test",server="sharesrv2",status="failed",le="4.096"} 0)",
          R"(morvex_sharesrv2_RPC_duration_bucket{host="127.0.0.1",method="ShareData",mode="test",server="sharesrv2",status="failed",le="+Inf"} 1)",
          R"(# HELP morvex_sharesrv2_http_total http 请求总数量; server-服务名称, mode-运行模式, code-http code, handler-请求名, host-主机ip)",
          R"(metric_handler_requests_in_flight 1)",
          R"(metric_handler_requests_total{code="200"} 0)",
      }) {
    // The added newline pins the whole value: without it a wanted "} 2" would also match "} 20".
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
  }
  // The two sources above plus whatever tasks and outside threads run (the
  // scrape's own server among them).
  const std::string routines =
      R"(morvex_sharesrv2_routines{host="127.0.0.1",mode="test",server="sharesrv2"} )";
  auto at = text.find(routines);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stod(text.substr(at + routines.size())), 7.0) << text;

  // 14 bounds plus +Inf per histogram series.
  size_t buckets = 0;
  // One histogram series is expected here, so the total of 15 also depends on no other test having
  // recorded an HTTP duration before this one.
  for (size_t p = 0;
       (p = text.find("morvex_sharesrv2_http_duration_bucket{", p)) != std::string::npos; ++p)
    ++buckets;
  EXPECT_EQ(buckets, 15u);

  auto second = ms.Scrape(true);
  EXPECT_EQ(std::string(second["Content-Encoding"]), "gzip");
  std::string plain = Gunzip(second.body());
  // The first scrape was counted after its text had been written, so the second is where the total
  // becomes 1.
  EXPECT_NE(plain.find("metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos)
      << plain;

  std::string promtool = testkit::FindProgram("promtool");
  if (promtool.empty()) {
    // The skip returns here, after the checks above have already run; only the lint step is left
    // out.
    GTEST_SKIP() << "promtool not installed (scripts/install-deps adds it): exposition not linted";
  }
  std::string dir = testkit::MakeTempDir("metrics");
  std::string file = dir + "/scrape.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fwrite(plain.data(), 1, plain.size(), f);
  std::fclose(f);
  // Both output streams go to a file so that a failure can print what promtool said.
  std::string cmd = promtool + " check metrics < " + file + " > " + dir + "/out.txt 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << testkit::ReadFile(dir + "/out.txt");
  testkit::RemoveTree(dir);
}

// Series are remembered per thread by their label values: counts from
// several threads add up in one series, and label values that only split
// differently ("20" + "0POST" against "200" + "POST") stay apart.
TEST_F(Metrics, SeriesFromManyThreadsAndCloseLabels) {
  // Four threads with 250 rounds each give the 1000 expected below; the single calls after the
  // loop give 4.
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        IncHTTPTotal("201", "PUT", "/share/v2/many");
        IncRPCTotal("Many", "ok");
      }
      // Joined without lengths, "20" + "1PUT" equals "201" + "PUT", and "Manyo" + "k" equals
      // "Many" + "ok". A memo that mixed them up would show 1004 in one series.
      IncHTTPTotal("20", "1PUT", "/share/v2/many");
      IncRPCTotal("Manyo", "k");
    });
  }
  // Joining first makes sure that all increments are done before the scrape reads them.
  for (auto& th : threads) th.join();

  MetricServer ms;
  const std::string text = ms.Scrape(false).body();
  for (
      const std::string want : {
          R"(morvex_sharesrv2_http_total{code="201",handler="/share/v2/many",host="127.0.0.1",method="PUT",mode="test",server="sharesrv2"} 1000)",
          R"(morvex_sharesrv2_http_total{code="20",handler="/share/v2/many",host="127.0.0.1",method="1PUT",mode="test",server="sharesrv2"} 4)",
          R"(morvex_sharesrv2_RPC_total{host="127.0.0.1",method="Many",mode="test",server="sharesrv2",status="ok"} 1000)",
          R"(morvex_sharesrv2_RPC_total{host="127.0.0.1",method="Manyo",mode="test",server="sharesrv2",status="k"} 4)",
      }) {
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
  }
}

// The gauge is the process's running tasks: tasks of any runtime and the
// threads outside it, on top of the added sources.
TEST_F(Metrics, RoutinesFollowTasksAndOutsideThreads) {
  constexpr int kTasks = 12;
  const int64_t before = RoutineCount();
  EXPECT_GE(before, 7);
  // Twelve tasks wait on two threads, so the count can be reached only if a waiting task gives up
  // its thread, and the gauge must count tasks rather than threads.
  task::Runtime rt({.threads = 2});
  task::Event release;
  std::atomic<int> parked{0};
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([&] {
      parked.fetch_add(1);
      release.Wait();
    });
  }
  std::atomic<bool> inside{false};
  std::thread outside([&] {
    task::OutsideThread guard("test poller");
    // Set after the guard is built, so once the flag reads true this thread is already counted.
    inside.store(true);
    release.Wait();
  });
  // The deadline keeps a stuck task from hanging the test; the comparison after the loop then
  // fails instead.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((parked.load() < kTasks || !inside.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // 12 tasks and one outside thread make a difference of exactly 13, whatever was running before.
  EXPECT_EQ(RoutineCount() - before, kTasks + 1);

  {
    MetricServer ms;
    auto res = ms.Scrape(false);
    const std::string routines =
        R"(morvex_sharesrv2_routines{host="127.0.0.1",mode="test",server="sharesrv2"} )";
    auto at = res.body().find(routines);
    ASSERT_NE(at, std::string::npos) << res.body();
    // At least, not equal: the server that answers the scrape may add tasks or threads of its own.
    EXPECT_GE(std::stod(res.body().substr(at + routines.size())), double(before + kTasks + 1));
  }

  // The waiters hold references to locals of this test, so they must all finish before it returns.
  // The join ends the guard and Shutdown waits for the tasks, after which the count is back at its
  // start.
  release.Set();
  outside.join();
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_EQ(RoutineCount(), before);
}

TEST(MetricsDeath, NonASCIINameLeavesNoSubsystem) {
  // A fresh process: Init counts once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, where this Init is the first. "分享" filters to nothing,
  // so the name must be morvex_http_total. The leading newline and the brace match a sample line,
  // not its HELP or TYPE line, and the exit code carries the answer.
  EXPECT_EXIT(
      {
        Init("morvex", "分享", "test", "h");
        IncHTTPTotal("200", "GET", "/x");
        web::Engine e;
        e.GET("/metric", Handler());
        web::Request r;
        r.method(boost::beast::http::verb::get);
        r.target("/metric");
        auto res = e.Handle(std::move(r), web::Peer());
        std::exit(res.body().find("\nmorvex_http_total{") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sharesrv::prometheus
