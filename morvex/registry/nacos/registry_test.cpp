#include "morvex/registry/nacos/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/task/sync.h"
#include "testing/nacos/nacos.h"

namespace morvex::nacos {
namespace {

using namespace std::chrono_literals;
using sharesrv::testkit::NacosInstance;
using sharesrv::testkit::NacosStandIn;

constexpr const char* kList = "GET /nacos/v1/ns/instance/list";
constexpr const char* kRegister = "POST /nacos/v1/ns/instance";
constexpr const char* kDeregister = "DELETE /nacos/v1/ns/instance";
constexpr const char* kBeat = "PUT /nacos/v1/ns/instance/beat";

// Polls `pred` until it holds or 5 s have passed.
bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::vector<std::string> Addrs(const std::vector<ServiceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Addr);
  return out;
}

NacosInstance Host(const std::string& ip, int port, bool healthy = true, bool enabled = true) {
  NacosInstance i;
  i.ip = ip;
  i.port = port;
  i.healthy = healthy;
  i.enabled = enabled;
  return i;
}

class NacosRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(nacos_.Start()); }

  // A registry on the stand-in with short intervals; its error lines are kept.
  std::shared_ptr<morvex::Registry> Make(std::chrono::milliseconds timeout = 500ms,
                                         std::chrono::milliseconds poll = 20ms) {
    ClientConfig cfg;
    cfg.namespaceId = "ns-test";
    cfg.timeout = timeout;
    cfg.beatInterval = 20ms;
    cfg.pollInterval = poll;
    cfg.errorLog = [this](const std::string& line) {
      std::lock_guard g(mu_);
      lines_.push_back(line);
    };
    auto [reg, err] = NewRegistry(
        cfg, {ServerConfig{"127.0.0.1", static_cast<uint64_t>(nacos_.port()), "/nacos"}});
    EXPECT_FALSE(err) << err.Text();
    return reg;
  }

  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

  void Put(const std::string& service, const NacosInstance& i) {
    nacos_.Put(service, i, "ns-test");
  }

  NacosStandIn nacos_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(NacosRegistryTest, RegisterAnnouncesAndBeatsUntilDeregistered) {
  auto reg = Make();
  ASSERT_FALSE(reg->Register({"", "merchant", "10.0.0.5:9000", {}}));
  auto hosts = nacos_.Instances("merchant", "ns-test");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].ip, "10.0.0.5");
  EXPECT_EQ(hosts[0].port, 9000);
  EXPECT_EQ(hosts[0].weight, 10);
  EXPECT_TRUE(hosts[0].healthy);
  EXPECT_TRUE(hosts[0].enabled);
  EXPECT_TRUE(hosts[0].ephemeral);
  EXPECT_EQ(hosts[0].cluster, "DEFAULT");  // nothing sets the cluster
  auto params = nacos_.LastParams(kRegister);
  EXPECT_EQ(params["namespaceId"], "ns-test");
  EXPECT_EQ(params["groupName"], "DEFAULT_GROUP");
  EXPECT_EQ(params["ephemeral"], "true");

  ASSERT_TRUE(Eventually([&] {
    auto h = nacos_.Instances("merchant", "ns-test");
    return !h.empty() && h[0].beats >= 3;
  }));
  EXPECT_EQ(nacos_.LastParams(kBeat)["ip"], "10.0.0.5");

  ASSERT_FALSE(reg->Deregister({"", "merchant", "10.0.0.5:9000", {}}));
  EXPECT_TRUE(nacos_.Instances("merchant", "ns-test").empty());
  EXPECT_EQ(nacos_.LastParams(kDeregister)["port"], "9000");
  // Beats end with the registration: a beat now would meet an unknown
  // instance and register it again.
  int beats = nacos_.Requests(kBeat);
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(nacos_.Requests(kBeat), beats + 1);  // one may have been under way
  EXPECT_TRUE(nacos_.Instances("merchant", "ns-test").empty());
  EXPECT_EQ(nacos_.Requests(kRegister), 1);
}

TEST_F(NacosRegistryTest, BeatOfAnUnknownInstanceRegistersItAgain) {
  auto reg = Make();
  ASSERT_FALSE(reg->Register({"", "merchant", "10.0.0.5:9000", {}}));
  ASSERT_TRUE(nacos_.Remove("merchant", "10.0.0.5", 9000, "ns-test"));  // as when Nacos restarts
  ASSERT_TRUE(Eventually([&] { return nacos_.Instances("merchant", "ns-test").size() == 1; }));
  EXPECT_GE(nacos_.Requests(kRegister), 2);
  auto h = nacos_.Instances("merchant", "ns-test");
  EXPECT_EQ(h[0].weight, 10);
  EXPECT_TRUE(h[0].healthy);
}

TEST_F(NacosRegistryTest, InvalidAddressesAreRefusedBeforeNacos) {
  auto reg = Make();
  for (std::string addr :
       {"10.0.0.5", "10.0.0.5:x", "10.0.0.5:", "10.0.0.5:0", "", "a:1:2", "[::1]:9000"}) {
    EXPECT_EQ(reg->Register({"", "merchant", addr, {}}).Text(),
              "invalid service addr[" + addr + "]");
    EXPECT_EQ(reg->Deregister({"", "merchant", addr, {}}).Text(),
              "invalid service addr[" + addr + "]");
  }
  EXPECT_EQ(nacos_.Requests(kRegister), 0);
  EXPECT_EQ(nacos_.Requests(kDeregister), 0);
}

TEST_F(NacosRegistryTest, NacosFailuresAndRefusals) {
  auto reg = Make();
  // A colon and the port alone pass the port test; Nacos refuses the empty IP.
  auto err = reg->Register({"", "merchant", ":9000", {}});
  EXPECT_NE(err.Text().find("status 400"), std::string::npos) << err.Text();

  nacos_.FailWith(500);
  err = reg->Register({"", "merchant", "10.0.0.5:9000", {}});
  EXPECT_NE(err.Text().find("status 500"), std::string::npos) << err.Text();
  err = reg->Deregister({"", "merchant", "10.0.0.5:9000", {}});
  EXPECT_NE(err.Text().find("status 500"), std::string::npos) << err.Text();

  nacos_.FailWith(200);  // answered, but not with "ok"
  EXPECT_EQ(reg->Register({"", "merchant", "10.0.0.5:9000", {}}).Text(),
            "failed to register service");
  EXPECT_EQ(reg->Deregister({"", "merchant", "10.0.0.5:9000", {}}).Text(),
            "failed to deregister service");

  nacos_.FailWith(0);
  nacos_.Stop();
  EXPECT_TRUE(reg->Register({"", "merchant", "10.0.0.5:9000", {}}));
  EXPECT_TRUE(nacos_.Instances("merchant", "ns-test").empty());
}

TEST_F(NacosRegistryTest, LookupKeepsEnabledHealthyInstancesInOrder) {
  Put("merchant", Host("10.0.0.1", 9000));
  Put("merchant", Host("10.0.0.2", 9000, /*healthy=*/false));
  Put("merchant", Host("10.0.0.3", 9000, true, /*enabled=*/false));
  Put("merchant", Host("10.0.0.4", 9001));
  Put("other", Host("10.0.0.9", 9000));
  // No polls: they are list requests too, and one landing after the lookup
  // would be the last. A wide bound: a lookup past it answers empty.
  auto reg = Make(10s, 1h);
  auto list = reg->GetServices("merchant");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ServiceInfo{"merchant@10.0.0.1:9000", "merchant", "10.0.0.1:9000", {}}));
  EXPECT_EQ(list[1], (ServiceInfo{"merchant@10.0.0.4:9001", "merchant", "10.0.0.4:9001", {}}));
  auto params = nacos_.LastParams(kList);
  EXPECT_EQ(params["healthyOnly"], "true");
  EXPECT_EQ(params["serviceName"], "merchant");
  EXPECT_EQ(params["namespaceId"], "ns-test");

  // Later lookups are served from the cache.
  int lists = nacos_.Requests(kList);
  EXPECT_EQ(reg->GetServices("merchant"), list);
  EXPECT_EQ(Addrs(reg->GetServices("other")), std::vector<std::string>{"10.0.0.9:9000"});
  reg->Stop();  // no polls from here on
  lists = nacos_.Requests(kList);
  EXPECT_EQ(reg->GetServices("merchant"), list);
  EXPECT_EQ(nacos_.Requests(kList), lists);
  // Every RPC client's Close stops the process-wide registry: later stops
  // have nothing left to undo and say nothing.
  reg->Stop();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(NacosRegistryTest, ConcurrentFirstLookupsShareOneRequest) {
  Put("merchant", Host("10.0.0.1", 9000));
  // No subscription polls during the test: they would be list requests too.
  auto reg = Make(5s, 1h);
  nacos_.Hold(true);
  constexpr int kCallers = 8;
  std::atomic<int> entered{0};
  std::vector<std::vector<ServiceInfo>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      entered++;
      got[i] = reg->GetServices("merchant");
    });
  }
  ASSERT_TRUE(Eventually([&] { return entered == kCallers && nacos_.Held() >= 1; }));
  std::this_thread::sleep_for(50ms);  // let the late ones reach the wait
  EXPECT_EQ(nacos_.Held(), 1);
  nacos_.Hold(false);
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(Addrs(g), std::vector<std::string>{"10.0.0.1:9000"});
  reg->Stop();
  EXPECT_EQ(nacos_.Requests(kList), 1);
}

TEST_F(NacosRegistryTest, FirstLookupWhileNacosIsDownIsEmptyAndAskedAgain) {
  Put("merchant", Host("10.0.0.1", 9000));
  auto reg = Make(300ms);

  // Unreachable: refused at once.
  nacos_.Stop();
  EXPECT_TRUE(reg->GetServices("merchant").empty());
  // Failing.
  ASSERT_FALSE(nacos_.Start());
  nacos_.FailWith(503);
  EXPECT_TRUE(reg->GetServices("merchant").empty());
  // Silent: the request times out, and every caller waiting on it gets the
  // empty list from the one request.
  nacos_.FailWith(0);
  nacos_.Hold(true);
  std::vector<std::thread> callers;
  std::atomic<int> empties{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { empties += reg->GetServices("merchant").empty() ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(empties, 4);
  EXPECT_EQ(nacos_.Requests(kList), 2);  // the failing one and the held one

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with("failed to select instances: nacos: ")) << l;
  EXPECT_NE(lines[1].find("status 503"), std::string::npos) << lines[1];

  // Back: the next lookup asks again.
  nacos_.Hold(false);
  EXPECT_EQ(Addrs(reg->GetServices("merchant")), std::vector<std::string>{"10.0.0.1:9000"});
}

// First lookups from tasks on a runtime of one thread: the request runs
// off the runtime, so the thread runs other tasks while the callers wait;
// they get the list when Nacos answers, or the empty answer at the request's
// bound when it stays silent.
TEST_F(NacosRegistryTest, FirstLookupOnTasksDoesNotHoldTheThread) {
  namespace task = sharesrv::task;
  Put("merchant", Host("10.0.0.1", 9000));
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool answered;
  };
  for (Case c : {Case{"answered", 10s, true}, Case{"silent", 1s, false}}) {
    SCOPED_TRACE(c.name);
    auto reg = Make(c.timeout, 1h);  // no polls: every list request is the lookup's
    int lists = nacos_.Requests(kList);
    size_t lines = Lines().size();
    nacos_.Hold(true);
    // No hand-over: the premise is one thread running one task at a time.
    task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
    constexpr int kCallers = 8;
    std::atomic<int> done{0}, listed{0};
    for (int i = 0; i < kCallers; ++i) {
      rt.Spawn([&] {
        if (Addrs(reg->GetServices("merchant")) == std::vector<std::string>{"10.0.0.1:9000"}) {
          listed++;
        }
        done++;
      });
    }
    ASSERT_TRUE(Eventually([&] { return nacos_.Requests(kList) > lists; }));
    task::Event ran;
    rt.Spawn([&] { ran.Set(); });
    EXPECT_TRUE(ran.WaitUntil(task::Clock::now() + 5s));
    if (c.answered) {
      EXPECT_EQ(done.load(), 0);
      nacos_.Hold(false);
    }
    EXPECT_TRUE(Eventually([&] { return done == kCallers; })) << done.load();
    EXPECT_FALSE(rt.Shutdown(5s));
    EXPECT_EQ(listed.load(), c.answered ? kCallers : 0);
    EXPECT_EQ(nacos_.Requests(kList), lists + 1);  // one request, shared
    auto now = Lines();
    if (c.answered) {
      EXPECT_EQ(now.size(), lines);
    } else {
      ASSERT_EQ(now.size(), lines + 1);
      EXPECT_TRUE(now.back().starts_with("failed to select instances: nacos: ")) << now.back();
    }
    nacos_.Hold(false);
    // Gone before the runtime: its end waits for the lookup's thread, the
    // last to hold the waiting tasks' wakers.
    reg.reset();
  }
}

TEST_F(NacosRegistryTest, UnknownServiceIsAnEmptyListCachedAndWatched) {
  auto reg = Make();
  EXPECT_TRUE(reg->GetServices("merchant").empty());
  EXPECT_TRUE(Lines().empty());
  Put("merchant", Host("10.0.0.1", 9000));
  ASSERT_TRUE(Eventually([&] { return reg->GetServices("merchant").size() == 1; }));
  // One lookup request; the rest came from polling.
  EXPECT_EQ(nacos_.LastParams(kList)["healthyOnly"], "false");
}

TEST_F(NacosRegistryTest, ChangesReplaceTheListAndOutagesKeepIt) {
  Put("merchant", Host("10.0.0.1", 9000));
  Put("merchant", Host("10.0.0.2", 9000));
  auto reg = Make(200ms);
  // A first lookup slower than the short bound (a loaded sanitizer run)
  // answers empty and is filled by the next poll.
  std::vector<morvex::ServiceInfo> first;
  ASSERT_TRUE(Eventually([&] {
    first = reg->GetServices("merchant");
    return first.size() == 2u;
  }));

  auto expect = [&](std::vector<std::string> addrs) {
    EXPECT_TRUE(Eventually([&] { return Addrs(reg->GetServices("merchant")) == addrs; }))
        << "wanted " << addrs.size() << " instances";
  };
  nacos_.SetHealthy("merchant", "10.0.0.1", 9000, false, "ns-test");
  expect({"10.0.0.2:9000"});
  nacos_.SetEnabled("merchant", "10.0.0.2", 9000, false, "ns-test");
  expect({});  // a change to no instances empties the list
  nacos_.SetHealthy("merchant", "10.0.0.1", 9000, true, "ns-test");
  Put("merchant", Host("10.0.0.3", 9000));
  expect({"10.0.0.1:9000", "10.0.0.3:9000"});
  EXPECT_EQ(first.size(), 2u);  // a list handed out is never changed

  // Nacos failing, silent or gone: the last list stays.
  for (int mode = 0; mode < 3; ++mode) {
    if (mode == 0) nacos_.FailWith(500);
    if (mode == 1) nacos_.Hold(true);
    if (mode == 2) nacos_.Stop();
    int polls = nacos_.Requests(kList);
    if (mode == 2) {
      std::this_thread::sleep_for(100ms);
    } else {
      ASSERT_TRUE(Eventually([&] { return nacos_.Requests(kList) >= polls + 2; }));
    }
    EXPECT_EQ(Addrs(reg->GetServices("merchant")),
              (std::vector<std::string>{"10.0.0.1:9000", "10.0.0.3:9000"}))
        << "mode " << mode;
    nacos_.FailWith(0);
    nacos_.Hold(false);
  }
  ASSERT_FALSE(nacos_.Start());
  nacos_.Remove("merchant", "10.0.0.1", 9000, "ns-test");
  expect({"10.0.0.3:9000"});

  // After Stop the list stays as it was.
  reg->Stop();
  int polls = nacos_.Requests(kList);
  nacos_.Remove("merchant", "10.0.0.3", 9000, "ns-test");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(nacos_.Requests(kList), polls);
  EXPECT_EQ(Addrs(reg->GetServices("merchant")), std::vector<std::string>{"10.0.0.3:9000"});
  EXPECT_TRUE(Lines().empty());
}

TEST_F(NacosRegistryTest, StopAndDestructionEndHeldRequests) {
  Put("merchant", Host("10.0.0.1", 9000));
  auto reg = Make(10s);
  ASSERT_FALSE(reg->GetServices("merchant").empty());
  ASSERT_FALSE(reg->Register({"", "merchant", "10.0.0.5:9000", {}}));
  nacos_.Hold(true);  // polls and beats now hang until their 10 s time-out
  ASSERT_TRUE(Eventually([&] { return nacos_.Held() >= 2; }));
  auto start = std::chrono::steady_clock::now();
  reg->Stop();
  reg.reset();
  // Cut short, well before the request time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(NacosRegistry, SettingsAreChecked) {
  EXPECT_EQ(NewRegistry({}, {}).second.Text(), "nacos: no server configured");
  EXPECT_EQ(NewRegistryWithDefaultConfig("", "", 8848).second.Text(),
            "nacos: invalid server config[:8848]");
  EXPECT_EQ(NewRegistryWithDefaultConfig("", "127.0.0.1", 0).second.Text(),
            "nacos: invalid server config[127.0.0.1:0]");
  auto [reg, err] = NewRegistryWithDefaultConfig("ns", "127.0.0.1", 8848);
  EXPECT_FALSE(err);
  EXPECT_NE(reg, nullptr);

  // An IPv6 server address is bracketed in the URL (nothing listens there).
  ClientConfig cfg;
  cfg.timeout = 500ms;
  auto [v6, v6err] = NewRegistry(cfg, {ServerConfig{"::1", 1, "nacos/"}});
  ASSERT_FALSE(v6err);
  auto failure = v6->Register({"", "merchant", "10.0.0.5:9000", {}}).Text();
  EXPECT_TRUE(failure.starts_with("nacos: POST http://[::1]:1/nacos/v1/ns/instance: ")) << failure;
}

}  // namespace
}  // namespace morvex::nacos
