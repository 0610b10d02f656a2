#include "morvex/registry/nacos/registry.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/task/sync.h"

namespace morvex::nacos {
namespace {

namespace task = sharesrv::task;

using List = std::shared_ptr<const std::vector<ServiceInfo>>;

// The first lookup of a service in progress; every caller waits on it.
struct Pending {
  List list;  // written before done is set; null when the lookup failed
  task::Event done;
};

// Shared with the change callbacks, which may outlive the registry briefly.
struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, List> lists;                        // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;  // guarded by mu
  std::atomic<bool> stopped{false};
};

// What a first lookup's thread uses; it keeps this alive until it ends.
struct State {
  struct Sub {
    std::string service;
    uint64_t id;
  };

  std::unique_ptr<NamingClient> client;
  std::function<void(const std::string&)> log;
  std::string cluster;  // nothing sets it: Nacos' default cluster
  std::shared_ptr<Cache> cache = std::make_shared<Cache>();

  std::mutex subs_mu;
  std::vector<Sub> subs;  // guarded by subs_mu

  // First lookups running, for the registry's end to wait for.
  std::mutex lookups_mu;
  std::condition_variable lookups_done;
  int lookups = 0;  // guarded by lookups_mu
};

List Build(const std::string& service, const std::vector<Instance>& hosts) {
  auto out = std::make_shared<std::vector<ServiceInfo>>();
  for (const auto& h : hosts) {
    if (!h.enabled || !h.valid) continue;
    ServiceInfo info;
    info.Addr = h.ip + ":" + std::to_string(h.port);
    info.Key = service + "@" + info.Addr;
    info.Name = service;
    out->push_back(std::move(info));
  }
  return out;
}

void Subscribe(State& st, const std::string& name) {
  std::lock_guard g(st.subs_mu);
  if (st.cache->stopped.load()) return;  // updates have ended
  std::weak_ptr<Cache> weak = st.cache;
  auto [id, err] = st.client->Subscribe(name, "", {st.cluster},
                                        [weak, name](const std::vector<Instance>& hosts) {
                                          auto cache = weak.lock();
                                          if (!cache || cache->stopped.load()) return;
                                          List list = Build(name, hosts);
                                          std::unique_lock lk(cache->mu);
                                          cache->lists[name] = std::move(list);
                                        });
  if (err) {
    st.log(fmt::format("failed to subscribe serivce[{}]: {}", name, err));
    return;
  }
  st.subs.push_back({name, id});
}

// Ends a first lookup: the list (or the failure) is in place, logged and
// subscribed before the waiters are released, so they see all of it.
void Finish(State& st, const std::string& name, Pending& p,
            errors::Result<std::vector<Instance>> selected) {
  auto& [hosts, err] = selected;
  List list = err ? nullptr : Build(name, hosts);
  {
    std::unique_lock lk(st.cache->mu);
    st.cache->pending.erase(name);
    if (!err) st.cache->lists.emplace(name, list);  // a change may have landed first
  }
  if (err) {
    st.log(fmt::format("failed to select instances: {}", err));
  } else {
    Subscribe(st, name);
  }
  p.list = std::move(list);
  p.done.Set();
}

class NacosRegistry final : public morvex::Registry {
 public:
  explicit NacosRegistry(std::unique_ptr<NamingClient> client) : st_(std::make_shared<State>()) {
    st_->log = client->config().errorLog;
    st_->client = std::move(client);
  }

  ~NacosRegistry() override {
    // Aborts the requests of first lookups too; their threads then end at
    // once, before anything they call back into (the error log) goes away.
    st_->client->Close();
    std::unique_lock lk(st_->lookups_mu);
    st_->lookups_done.wait_for(lk, st_->client->config().stopTimeout,
                               [&] { return st_->lookups == 0; });
  }

  errors::Error Deregister(const ServiceInfo& info) override {
    Addr a = ParseAddr(info.Addr);
    if (a.port == 0) return errors::Errorf("invalid service addr[{}]", info.Addr);
    auto [ok, err] =
        st_->client->DeregisterInstance({a.ip, a.port, st_->cluster, info.Name, "", true});
    if (err) return err;
    if (!ok) return errors::New("failed to deregister service");
    return {};
  }

  errors::Error Register(const ServiceInfo& info) override {
    Addr a = ParseAddr(info.Addr);
    if (a.port == 0) return errors::Errorf("invalid service addr[{}]", info.Addr);
    auto [ok, err] = st_->client->RegisterInstance(
        {a.ip, a.port, 10, true, true, {}, st_->cluster, info.Name, "", true});
    if (err) return err;
    if (!ok) return errors::New("failed to register service");
    return {};
  }

  std::vector<ServiceInfo> GetServices(const std::string& name) override {
    Cache& cache = *st_->cache;
    std::shared_ptr<Pending> wait;
    {
      std::shared_lock lk(cache.mu);
      if (auto it = cache.lists.find(name); it != cache.lists.end()) return *it->second;
      if (auto it = cache.pending.find(name); it != cache.pending.end()) wait = it->second;
    }
    if (!wait) {
      auto mine = std::make_shared<Pending>();
      {
        std::unique_lock lk(cache.mu);
        if (auto it = cache.lists.find(name); it != cache.lists.end()) return *it->second;
        auto [it, inserted] = cache.pending.emplace(name, mine);
        if (!inserted) wait = it->second;
      }
      if (!wait) {
        StartLookup(name, mine);
        wait = std::move(mine);
      }
    }
    return Wait(*wait);
  }

  void Stop() override {
    st_->cache->stopped.store(true);
    {
      // Each RPC client's Close stops the process-wide registry; only the
      // first has subscriptions to end.
      std::vector<State::Sub> subs;
      {
        std::lock_guard g(st_->subs_mu);
        subs.swap(st_->subs);
      }
      for (const auto& s : subs) {
        if (auto err = st_->client->Unsubscribe(s.id)) {
          st_->log(fmt::format("failed to unsubscribe serivce[{}]: {}", s.service, err));
        }
      }
    }
    st_->client->StopPolling();
  }

 private:
  // The blocking HTTP request of a first lookup runs on a thread of its own,
  // outside the task runtime, so that callers (tasks on a few threads) wait
  // suspended instead of holding a runtime thread for up to the request's
  // time-out. One thread per service whose first lookup is under way:
  // concurrent lookups of one service share it, and different services do
  // not wait for each other.
  void StartLookup(const std::string& name, const std::shared_ptr<Pending>& p) {
    {
      std::lock_guard g(st_->lookups_mu);
      ++st_->lookups;
    }
    auto run = [st = st_, name, p] {
      Finish(*st, name, *p, st->client->SelectInstances(name, "", {st->cluster}, true));
      std::lock_guard g(st->lookups_mu);
      if (--st->lookups == 0) st->lookups_done.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard g(st_->lookups_mu);
        --st_->lookups;
      }
      Finish(*st_, name, *p,
             {{}, errors::Errorf("nacos: cannot start the lookup of {}: {}", name, e.what())});
    }
  }

  // Waits for a first lookup, no longer than its requests can take.
  std::vector<ServiceInfo> Wait(Pending& p) {
    auto bound = st_->client->MaxRequestTime() + st_->client->config().stopTimeout;
    if (!p.done.WaitUntil(task::Clock::now() + bound) || !p.list) return {};
    return *p.list;
  }

  std::shared_ptr<State> st_;
};

}  // namespace

Addr ParseAddr(const std::string& addr) {
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return {};
  Addr out;
  out.ip = addr.substr(0, colon);
  std::string_view port = std::string_view(addr).substr(colon + 1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  out.port = (ec == std::errc() && end == port.data() + port.size()) ? n : 0;
  return out;
}

errors::Result<std::shared_ptr<morvex::Registry>> NewRegistry(
    ClientConfig clientConfig, std::vector<ServerConfig> serverConfigs) {
  auto [client, err] = NamingClient::New(std::move(clientConfig), std::move(serverConfigs));
  if (err) return {nullptr, err};
  return {std::make_shared<NacosRegistry>(std::move(client)), {}};
}

errors::Result<std::shared_ptr<morvex::Registry>> NewRegistryWithDefaultConfig(
    const std::string& namespaceId, const std::string& serverAddr, uint64_t serverPort) {
  ClientConfig cfg;
  cfg.namespaceId = namespaceId;
  cfg.timeout = std::chrono::milliseconds(10000);
  return NewRegistry(std::move(cfg), {ServerConfig{serverAddr, serverPort, "/nacos"}});
}

}  // namespace morvex::nacos
