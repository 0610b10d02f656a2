// Share requests while the platform and relation services hang: the merchant
// service runs in one platform stand-in process, zarn and the relation
// service in another, which the test stops (SIGSTOP) for longer than the
// outbound client's heartbeat interval, so that its connections are dropped
// and dialled again during the stop. The requests keep their pace, the send
// queues stay within their byte bound, and after the resume the sends reach
// the stand-in again.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "internal/merchant/merchant.h"
#include "internal/share/clients/clients.h"
#include "internal/share/clients/outbound.h"
#include "internal/share/clients/test_config.h"
#include "internal/share/server.h"
#include "libs/utils/rand.h"
#include "morvex/client.h"
#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"
#include "testing/platform/registry_env.h"
#include "testing/redisd/redisd.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short, so that the stop outlasts it twice: the heartbeat sent during the
// stop fails after one interval and drops the connection, and the next send
// dials the stopped process again.
constexpr auto kHeartbeat = 2s;
constexpr auto kStop = 5500ms;
constexpr size_t kQueueBytes = 256 << 10;
// Kept small, so that the rows sent during the stop fill the send queue in
// the sanitizer builds too: with the kernel's own send buffer (up to 4 MiB
// on loopback) a slow build's rows all went into the kernel, and the
// heartbeat dropped each connection before its queue filled.
constexpr size_t kSendBuffer = 32 << 10;
// Far above a request's usual time, far below what a send waiting on the
// stopped peer costs (until the heartbeat drops the connection, or the 60 s
// expiry of a call).
constexpr auto kRequestBound = 1500ms;

// Finds a text in a growing file, reading each byte once.
class FileWatch {
 public:
  explicit FileWatch(std::string path) : path_(std::move(path)) {}
  // Skips what the file holds now.
  void SkipToEnd() {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (in) offset_ = in.tellg();
    carry_.clear();
  }
  bool Seen(const std::string& needle) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(offset_);
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += static_cast<std::streamoff>(fresh.size());
    std::string text = carry_ + fresh;
    if (text.find(needle) != std::string::npos) return true;
    carry_ = text.substr(text.size() - std::min(text.size(), needle.size()));
    return false;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  std::string carry_;
};

class StoppedPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share_stopped"), ""); }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    // The service's log lines are counted, not kept: the rows are large.
    // A refused send is logged by whichever send met the full queue: a
    // statistics row ("call zarn.InsertSLS failed"), a relation ("call
    // <method> failed") or a promotion update.
    log::SetStdoutForTest([this](std::string_view line) {
      bool call_failed = line.find("\"msg\":\"call ") != std::string_view::npos &&
                         line.find(" failed\"") != std::string_view::npos;
      if (call_failed || line.find("\"msg\":\"上报统计失败\"") != std::string_view::npos) {
        ++send_failed;
      }
    });
    ASSERT_TRUE(testkit::RedisServer::Shared().ok()) << testkit::RedisServer::Shared().error();
    ASSERT_FALSE(env.Start());
    dir = testkit::MakeTempDir("stopped-platform");
    platform_log = dir + "/platform.log";
    std::string fixture = dir + "/mch.jsonl";
    std::ofstream(fixture) << R"({"id":1,"name":"pm","secret":"s"})"
                           << "\n";
    std::string nacos = "127.0.0.1:" + std::to_string(env.nacos.port());
    ASSERT_TRUE(mch.Start(
        {PLATFORM_STANDIN_BIN, "--nacos", nacos, "--services", "merchant", "--fixture", fixture},
        dir + "/merchant.log"));
    ASSERT_TRUE(platform.Start(
        {PLATFORM_STANDIN_BIN, "--nacos", nacos, "--services", "zarn,relation"}, platform_log));
    for (const char* name : {"mchsrv", "zarn", "quelt_relation"}) {
      ASSERT_TRUE(env.WaitListed(name, 1, 20s))
          << name << testkit::ReadFile(dir + "/merchant.log") << testkit::ReadFile(platform_log);
    }

    testcfg::Sections s;
    s.redis = testcfg::Redis(testkit::RedisServer::Shared().Addr(),
                             testkit::RedisServer::Shared().password());
    s.award_redis = s.redis;
    s.quelt = std::make_shared<config::EntityQuelt>(config::EntityQuelt{"", "wxapp"});
    ASSERT_FALSE(testcfg::Load(s));
    // As the service runs them: the outbound client on the runtime whose
    // tasks run the requests.
    if (OnTasks()) runtime = std::make_unique<task::Runtime>();
    ASSERT_FALSE(InitClients({.rpc_heartbeat_interval = kHeartbeat,
                              .rpc_max_queued_bytes = kQueueBytes,
                              .rpc_send_buffer_bytes = kSendBuffer,
                              .runtime = runtime.get()}));
    merchant::Init();
    relationType = RelationSDK::Quelt;
    libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });

    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM func").second);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM `limit`").second);
    funcpoint::DropAll();
    limit::DropAll();
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO func (`mch_id`,`tag`,`conf`) VALUES "
                            "('pm','t','{\"allow_action_type\":4,\"platform\":3}')")
                     .second);
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO `limit` (`mch_id`,`conf`) VALUES "
                            "('pm','{\"ad_channel_appid\":{\"c1\":[\"7\"]}}')")
                     .second);
  }
  void TearDown() override {
    platform.Stop();  // resumes it first
    mch.Stop();
    libs::utils::SetDrawForTest(nullptr);
    merchant::ResetForTest();
    ResetClientsForTest();
    runtime.reset();  // after the client that runs on its loop
    config::ResetForTest();
    env.Stop();
    log::SetStdoutForTest(nullptr);
    testkit::RemoveTree(dir);
  }

  // One share-data request, one report (its statistics row carries
  // `custom`) and one fission; the longest of the three.
  Clock::duration Requests(int player, const std::string& uuid, const std::string& custom) {
    std::string open_id = std::to_string(1000 + player);
    auto start = Clock::now();
    pb::ArgShare share;
    share.set_openid(open_id);
    share.set_mch_id("pm");
    share.set_app_type("app");
    share.set_func("t");
    share.set_app_id("7");
    share.set_channel_id("c1");
    share.set_platform(1);
    api::RespShareData data;
    auto share_err = srv.ShareData(morvex::Background(), share, &data);
    EXPECT_FALSE(share_err) << share_err.Text();
    auto longest = Clock::now() - start;

    start = Clock::now();
    pb::ArgReport report;
    report.set_openid(open_id);
    report.set_mch_id("pm");
    report.set_app_type("app");
    report.set_func("t");
    report.set_app_id("7");
    report.set_channel_id("c1");
    report.set_platform(1);
    report.set_type("ad");
    report.set_method(4);
    report.set_result(1);
    report.set_uuid(uuid);
    report.set_custom(custom);
    pb::ReplyReport rr;
    auto report_err = srv.Report(morvex::Background(), report, &rr);
    EXPECT_FALSE(report_err) << report_err.Text();
    longest = std::max(longest, Clock::now() - start);

    start = Clock::now();
    pb::ArgFission fission;
    fission.set_openid(open_id);
    fission.set_mch_id("pm");
    fission.set_userid(std::to_string(500000 + player));
    fission.set_fromuserid(open_id);
    pb::ResponseCommonStatus fr;
    auto fission_err = srv.Fission(morvex::Background(), fission, &fr);
    EXPECT_FALSE(fission_err) << fission_err.Text();
    return std::max(longest, Clock::now() - start);
  }

  virtual bool OnTasks() const { return false; }

  // Runs `body(worker)` for workers 0..n-1 at once, each on a thread of its
  // own or, on tasks, each as a task of the runtime; returns when all ended.
  void RunWorkers(int n, const std::function<void(int)>& body) {
    if (!runtime) {
      std::vector<std::thread> workers;
      for (int w = 0; w < n; ++w) workers.emplace_back(body, w);
      for (auto& t : workers) t.join();
      return;
    }
    // Spawned from one task, so that every worker is homed on that task's
    // loop and sends on that loop's connection (the client keeps one per
    // loop and instance), as the workers on threads share the client's one
    // connection. Spread over the loops, each connection got one worker's
    // rows, too few under ThreadSanitizer to fill the kernel's socket
    // buffers and then the queue between two heartbeat drops (each drop
    // dials a fresh connection with empty buffers).
    std::vector<std::unique_ptr<task::Event>> ended;
    for (int w = 0; w < n; ++w) ended.push_back(std::make_unique<task::Event>());
    task::Event spawned;
    runtime->Spawn([&] {
      for (int w = 0; w < n; ++w) {
        runtime->Spawn([&body, w, done = ended[w].get()] {
          body(w);
          done->Set();
        });
      }
      spawned.Set();
    });
    spawned.Wait();
    for (auto& e : ended) e->Wait();
  }

  void StopResumeAndSendAgain();

  testkit::PinnedLocalClock clock{"2024-03-05 10:00:00"};
  std::unique_ptr<task::Runtime> runtime;  // on tasks: outlives the clients
  testkit::NacosEnv env;
  std::string dir;
  std::string platform_log;
  testkit::ChildProcess mch, platform;
  std::atomic<int> send_failed{0};
  Server srv;  // the process clients
};

void StoppedPlatformTest::StopResumeAndSendAgain() {
  FileWatch sent(platform_log);
  // The warm-up's report row needs the merchant's record, and its lookup,
  // the first, finds and dials the service: a loaded sanitizer run may take
  // longer than the lookup's 200 ms, which later lookups keep.
  merchant::SetLookupTimeoutForTest(10s);
  Requests(0, "warm-0", "w");
  merchant::SetLookupTimeoutForTest(merchant::kLookupTimeout);
  ASSERT_TRUE(testkit::WaitUntil([&] { return sent.Seen("warm-0"); }, 10s))
      << testkit::ReadFile(platform_log);

  // Rows of 96 KiB fill the kernel's socket buffers and then the send
  // queue within one heartbeat interval, also from a loaded sanitizer run.
  const std::string custom(96 << 10, 'c');
  // Stopped for certain before the clock starts: a bare SIGSTOP returns
  // before the stop lands, and the stand-in meanwhile goes on reading rows.
  ASSERT_TRUE(platform.Pause());
  auto stop_end = Clock::now() + kStop;
  std::atomic<int64_t> slowest_us{0};
  std::atomic<int> done{0};
  // Four requesters on threads; on tasks two, which keep one sanitizer
  // runtime thread below saturation (four there delay a task's resume past
  // the inviter's 200 ms read bound, with or without the stop).
  RunWorkers(OnTasks() ? 2 : 4, [&](int w) {
    for (int i = 0; i < 3000 && Clock::now() < stop_end; ++i) {
      auto took = Requests(w * 10 + i % 10, "stopped", custom);
      int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
      int64_t seen = slowest_us.load();
      while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
      }
      ++done;
    }
  });
  auto stats = Clients().morvexClient->SendStats();
  ASSERT_TRUE(platform.Resume());

  EXPECT_GT(done.load(), 0);
  EXPECT_LT(std::chrono::microseconds(slowest_us.load()), kRequestBound)
      << done.load() << " requests during the stop";
  // The queue reached its bound and held there: the rows beyond it were
  // refused at once and logged, not buffered.
  EXPECT_GT(stats.refused_full, 0u);
  EXPECT_GT(send_failed.load(), 0);
  EXPECT_GT(stats.peak_queued_bytes, kQueueBytes / 2);
  EXPECT_LE(stats.peak_queued_bytes, kQueueBytes);

  // Resumed: the stand-in works off what reached it and answers again; a
  // connection left stuck is dropped by its heartbeat, so later sends flow.
  sent.SkipToEnd();
  bool flowing = testkit::WaitUntil(
      [&, n = 0]() mutable {
        Requests(n % 10, "resumed-" + std::to_string(n), "r");
        ++n;
        return sent.Seen("resumed-");
      },
      30s);
  EXPECT_TRUE(flowing);
  EXPECT_LE(Clients().morvexClient->SendStats().peak_queued_bytes, kQueueBytes);
}

TEST_F(StoppedPlatformTest, RequestsKeepTheirPaceAndMemoryItsBoundThenSendsFlowAgain) {
  StopResumeAndSendAgain();
}

// The same with the requests on tasks and the outbound client on their
// runtime's loop, as the service runs them (also with one runtime thread,
// where a send that waited on the stopped peer would hold up every request).
class StoppedPlatformOnTasksTest : public StoppedPlatformTest {
 protected:
  bool OnTasks() const override { return true; }
};

TEST_F(StoppedPlatformOnTasksTest, RequestsKeepTheirPaceAndMemoryItsBoundThenSendsFlowAgain) {
  StopResumeAndSendAgain();
}

}  // namespace
}  // namespace sharesrv::share
