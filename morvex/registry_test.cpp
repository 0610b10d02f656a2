#include "morvex/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace morvex {
namespace {

class RecordingRegistry final : public Registry {
 public:
  errors::Error Deregister(const ServiceInfo&) override { return {}; }
  std::vector<ServiceInfo> GetServices(const std::string& name) override {
    return {ServiceInfo{name + "@127.0.0.1:1", name, "127.0.0.1:1", {}}};
  }
  errors::Error Register(const ServiceInfo& info) override {
    registered.push_back(info);
    return {};
  }
  void Stop() override {}
  std::vector<ServiceInfo> registered;
};

TEST(Registry, DefaultHasNoBackendUntilOneIsInstalled) {
  auto def = CurrentRegistry();
  EXPECT_FALSE(def->Register({"", "share", "127.0.0.1:9000", {}}));
  EXPECT_TRUE(def->GetServices("share").empty());

  auto rec = std::make_shared<RecordingRegistry>();
  RegisterRegistry(rec);
  EXPECT_EQ(CurrentRegistry()->GetServices("share").size(), 1u);
  EXPECT_FALSE(CurrentRegistry()->Register({"", "share", "127.0.0.1:9000", {}}));
  EXPECT_EQ(rec->registered.size(), 1u);

  RegisterRegistry(nullptr);  // back to the default
  EXPECT_TRUE(CurrentRegistry()->GetServices("share").empty());
}

// The call path's per-thread reference follows every install, on threads
// that looked up before it as well as on new ones, and keeps the registry
// it hands out alive after a replacement.
TEST(Registry, ThreadRegistryFollowsInstalls) {
  EXPECT_TRUE(ThreadRegistry().GetServices("share").empty());
  auto rec = std::make_shared<RecordingRegistry>();
  std::weak_ptr<Registry> weak = rec;
  RegisterRegistry(rec);
  rec.reset();
  EXPECT_EQ(ThreadRegistry().GetServices("share").size(), 1u);
  std::thread([] { EXPECT_EQ(ThreadRegistry().GetServices("share").size(), 1u); }).join();

  Registry& held = ThreadRegistry();
  RegisterRegistry(nullptr);
  EXPECT_FALSE(weak.expired()) << "still referenced by this thread until its next lookup";
  EXPECT_EQ(held.GetServices("share").size(), 1u);
  EXPECT_TRUE(ThreadRegistry().GetServices("share").empty());
  EXPECT_TRUE(weak.expired());
}

// A task holds the registry across a suspension; another task on the same
// thread meanwhile refreshes the thread's reference after a new install.
// The first task's registry must live until it lets go.
TEST(Registry, SharedReferenceOutlivesARefreshWhileSuspended) {
  namespace task = sharesrv::task;
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  auto rec = std::make_shared<RecordingRegistry>();
  std::weak_ptr<Registry> weak = rec;
  RegisterRegistry(rec);
  rec.reset();
  task::Event held, refreshed, done;
  size_t seen_after = 0;
  bool alive_while_held = false;
  rt.Spawn([&] {
    auto registry = ThreadRegistryShared();
    held.Set();
    refreshed.Wait();  // suspends; the other task runs on this thread
    alive_while_held = !weak.expired();
    seen_after = registry->GetServices("share").size();
    registry.reset();
    done.Set();
  });
  ASSERT_TRUE(held.WaitUntil(task::Clock::now() + std::chrono::seconds(30)));
  RegisterRegistry(nullptr);
  rt.Spawn([&] {
    EXPECT_TRUE(ThreadRegistry().GetServices("share").empty());
    refreshed.Set();
  });
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(alive_while_held);
  EXPECT_EQ(seen_after, 1u);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace morvex
