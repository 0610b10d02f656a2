#include "morvex/registry/nacos/registry.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace morvex::nacos {
namespace {

using List = std::shared_ptr<const std::vector<ServiceInfo>>;

// The first lookup of a service in progress; later lookups wait on it.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  List list;          // guarded by mu
};

// Shared with the change callbacks, which may outlive the registry briefly.
struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, List> lists;                        // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;  // guarded by mu
  std::atomic<bool> stopped{false};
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

class NacosRegistry final : public morvex::Registry {
 public:
  explicit NacosRegistry(std::unique_ptr<NamingClient> client)
      : client_(std::move(client)),
        log_(client_->config().errorLog),
        cache_(std::make_shared<Cache>()) {}

  ~NacosRegistry() override { client_->Close(); }

  errors::Error Deregister(const ServiceInfo& info) override {
    Addr a = ParseAddr(info.Addr);
    if (a.port == 0) return errors::Errorf("invalid service addr[{}]", info.Addr);
    auto [ok, err] = client_->DeregisterInstance({a.ip, a.port, cluster_, info.Name, "", true});
    if (err) return err;
    if (!ok) return errors::New("failed to deregister service");
    return {};
  }

  errors::Error Register(const ServiceInfo& info) override {
    Addr a = ParseAddr(info.Addr);
    if (a.port == 0) return errors::Errorf("invalid service addr[{}]", info.Addr);
    auto [ok, err] = client_->RegisterInstance(
        {a.ip, a.port, 10, true, true, {}, cluster_, info.Name, "", true});
    if (err) return err;
    if (!ok) return errors::New("failed to register service");
    return {};
  }

  std::vector<ServiceInfo> GetServices(const std::string& name) override {
    std::shared_ptr<Pending> wait;
    {
      std::shared_lock lk(cache_->mu);
      if (auto it = cache_->lists.find(name); it != cache_->lists.end()) return *it->second;
      if (auto it = cache_->pending.find(name); it != cache_->pending.end()) wait = it->second;
    }
    if (wait) return Wait(*wait);
    auto mine = std::make_shared<Pending>();
    {
      std::unique_lock lk(cache_->mu);
      if (auto it = cache_->lists.find(name); it != cache_->lists.end()) return *it->second;
      auto [it, inserted] = cache_->pending.emplace(name, mine);
      if (!inserted) wait = it->second;
    }
    if (wait) return Wait(*wait);
    return Select(name, *mine);
  }

  void Stop() override {
    cache_->stopped.store(true);
    {
      // Each RPC client's Close stops the process-wide registry; only the
      // first has subscriptions to end.
      std::vector<Sub> subs;
      {
        std::lock_guard g(subs_mu_);
        subs.swap(subs_);
      }
      for (const auto& s : subs) {
        if (auto err = client_->Unsubscribe(s.id)) {
          log_(fmt::format("failed to unsubscribe serivce[{}]: {}", s.service, err));
        }
      }
    }
    client_->StopPolling();
  }

 private:
  struct Sub {
    std::string service;
    uint64_t id;
  };

  // Waits for another caller's first lookup, no longer than its requests can take.
  std::vector<ServiceInfo> Wait(Pending& p) {
    auto bound = client_->MaxRequestTime() + client_->config().stopTimeout;
    std::unique_lock lk(p.mu);
    if (!p.cv.wait_for(lk, bound, [&] { return p.done; }) || !p.list) return {};
    return *p.list;
  }

  std::vector<ServiceInfo> Select(const std::string& name, Pending& mine) {
    auto [hosts, err] = client_->SelectInstances(name, "", {cluster_}, true);
    List list = err ? std::make_shared<const std::vector<ServiceInfo>>() : Build(name, hosts);
    {
      std::unique_lock lk(cache_->mu);
      cache_->pending.erase(name);
      if (!err) cache_->lists.emplace(name, list);  // a change may have landed first
    }
    {
      std::lock_guard g(mine.mu);
      mine.done = true;
      mine.list = list;
    }
    mine.cv.notify_all();
    if (err) {
      log_(fmt::format("failed to select instances: {}", err));
      return {};
    }
    Subscribe(name);
    return *list;
  }

  void Subscribe(const std::string& name) {
    std::lock_guard g(subs_mu_);
    if (cache_->stopped.load()) return;  // updates have ended
    std::weak_ptr<Cache> weak = cache_;
    auto [id, err] =
        client_->Subscribe(name, "", {cluster_}, [weak, name](const std::vector<Instance>& hosts) {
          auto cache = weak.lock();
          if (!cache || cache->stopped.load()) return;
          List list = Build(name, hosts);
          std::unique_lock lk(cache->mu);
          cache->lists[name] = std::move(list);
        });
    if (err) {
      log_(fmt::format("failed to subscribe serivce[{}]: {}", name, err));
      return;
    }
    subs_.push_back({name, id});
  }

  std::unique_ptr<NamingClient> client_;
  std::function<void(const std::string&)> log_;
  std::string cluster_;  // nothing sets it: Nacos' default cluster
  std::shared_ptr<Cache> cache_;
  std::mutex subs_mu_;
  std::vector<Sub> subs_;  // guarded by subs_mu_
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
