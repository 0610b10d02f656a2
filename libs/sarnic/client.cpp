#include "libs/sarnic/client.h"

#include <fmt/format.h>

#include "internal/utils/ip.h"
#include "pkg/task/outside.h"

namespace sarnic {

Client::Client(Conf conf, Options options)
    : conf_(std::move(conf)),
      options_(std::move(options)),
      requester_(NewHTTPRequester(options_.fetch_timeout)),
      poller_(std::make_unique<LongPoller>(
          conf_, options_.poll_interval, NewHTTPRequester(options_.poll_timeout),
          [this](const std::string& ns) { return HandleNamespaceUpdate(ns); })),
      outages_("configuration centre", CentreAddr(conf_), "app_id", conf_.AppID) {}

std::string Client::BackupPath() const {
  // The name comes from settings; keep it a plain file name in the folder.
  std::string name = fmt::format(".{}_{}", conf_.AppID, conf_.Cluster);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (options_.dir.empty()) return name;
  return options_.dir.back() == '/' ? options_.dir + name : options_.dir + "/" + name;
}

void Client::WriteBackup() {
  // A backup that cannot be written leaves the previous file in place; the
  // next successful cycle tries again.
  (void)caches_.Dump(BackupPath());
}

errors::Error Client::Start() {
  errors::Error err = poller_->Cycle();
  if (!err) {
    MaybeWriteBackup();
  } else {
    // The start-up failure is all an operator sees: it names the centre.
    err = errors::Wrapf(err, "configuration centre {}", CentreAddr(conf_));
    if (!conf_.EnableLocalCache) return err;
    if (auto lerr = caches_.Load(BackupPath())) {
      return errors::Wrapf(lerr, "first poll failed ({}); backup", err.Text());
    }
    // What the failed cycle fetched was replaced by the backup: forget its
    // release keys and ids so that the next cycle fetches everything again.
    release_keys_.Clear();
    poller_->notifications().ResetAll(kDefaultNotificationID);
    backed_up_.store(applied_.load());  // the caches are the file now
    std::lock_guard lock(filled_mu_);
    filled_.clear();
    for (const auto& [ns, pairs] : caches_.Snapshot()) filled_.insert(ns);
  }
  poller_->Start([this](const errors::Error& e, size_t) { AfterCycle(e); });
  return {};
}

void Client::AfterCycle(const errors::Error& err) {
  if (err) {
    outages_.Failed(err);
    return;
  }
  outages_.Succeeded();
  MaybeWriteBackup();
}

void Client::MaybeWriteBackup() {
  const uint64_t applied = applied_.load();
  if (!conf_.EnableLocalCache || applied == backed_up_.load()) return;
  {
    std::lock_guard lock(filled_mu_);
    for (const auto& ns : conf_.NameSpaceNames) {
      // An empty name (a stray "," in the settings) is no namespace the
      // centre can hold.
      if (!ns.empty() && !filled_.contains(ns)) return;
    }
  }
  backed_up_.store(applied);
  WriteBackup();
}

errors::Error Client::Stop() {
  std::shared_ptr<ChangeChannel> chan;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    chan = std::move(chan_);
    threads = std::move(callbacks_);
  }
  // Closing first frees a poll loop waiting to hand over an event, so the
  // join below cannot wait on a callback (which may be this very caller).
  if (chan) chan->Close();
  poller_->Stop();
  requester_->Cancel();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Stop called from a callback: that thread ends on its own
    } else {
      t.join();
    }
  }
  return {};
}

std::shared_ptr<ChangeChannel> Client::WatchUpdate() {
  std::lock_guard lock(mu_);
  if (!chan_ && !stopped_) chan_ = std::make_shared<ChangeChannel>();
  return chan_;
}

void Client::OnConfigChange(Callback callback) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!chan_) chan_ = std::make_shared<ChangeChannel>();
  callbacks_.emplace_back([chan = chan_, callback = std::move(callback)] {
    sharesrv::task::OutsideThread outside("configuration change");
    while (auto ev = chan->Receive()) {
      try {
        callback(*ev);
      } catch (...) {
        // A throwing callback must not end the thread that serves every
        // later event.
      }
    }
  });
}

void Client::DeliveryChangeEvent(ChangeEvent event) {
  std::shared_ptr<ChangeChannel> chan;
  {
    std::lock_guard lock(mu_);
    chan = chan_;
  }
  if (chan) (void)chan->Send(std::move(event));
}

std::optional<ChangeEvent> Client::HandleResult(const FetchResult& result) {
  ChangeEvent ev;
  ev.Namespace = result.NamespaceName;
  auto cache = caches_.MustGetCache(result.NamespaceName);
  auto old = cache->Dump();
  for (const auto& [k, v] : old) {
    if (!result.Configurations.contains(k)) {
      cache->Delete(k);
      ev.Changes[k] = Change{v, "", ChangeType::DELETE};
    }
  }
  for (const auto& [k, v] : result.Configurations) {
    cache->Set(k, v);
    auto it = old.find(k);
    if (it == old.end()) {
      ev.Changes[k] = Change{"", v, ChangeType::ADD};
    } else if (it->second != v) {
      ev.Changes[k] = Change{it->second, v, ChangeType::MODIFY};
    }
  }
  release_keys_.Set(result.NamespaceName, result.ReleaseKey);
  {
    std::lock_guard lock(filled_mu_);
    filled_.insert(result.NamespaceName);
  }
  ++applied_;
  if (ev.Changes.empty()) return std::nullopt;
  return ev;
}

errors::Error Client::HandleNamespaceUpdate(const std::string& ns) {
  std::string key = release_keys_.Get(ns).value_or("");
  auto [body, err] =
      requester_->Request(ConfigURL(conf_, ns, key, sharesrv::utils::GetInternalIP()));
  if (err) return err;
  if (body.empty()) return {};
  auto [result, derr] = DecodeResult(body);
  if (derr) return derr;
  if (auto ev = HandleResult(result)) DeliveryChangeEvent(std::move(*ev));
  return {};
}

std::string Client::GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                                const std::string& def) {
  auto v = caches_.MustGetCache(ns)->Get(key);
  return v && !v->empty() ? *v : def;
}

std::string Client::GetStringValue(const std::string& key, const std::string& def) {
  return GetStringValueWithNameSpace("application", key, def);
}

std::string Client::GetNameSpaceContent(const std::string& ns, const std::string& def) {
  return GetStringValueWithNameSpace(ns, "content", def);
}

std::vector<std::string> Client::GetAllKeys(const std::string& ns) {
  std::vector<std::string> keys;
  for (auto& [k, v] : caches_.MustGetCache(ns)->Dump()) keys.push_back(k);
  return keys;
}

// --- the process-wide client ---

namespace {

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Client>& DefaultSlot() {
  static std::shared_ptr<Client> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void StopDefault() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(DefaultMu());
    c = std::move(DefaultSlot());
  }
  if (c) (void)c->Stop();
}

errors::Error StartWithConf(Conf conf, const Options& options) {
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = std::make_shared<Client>(std::move(conf), options);
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(DefaultMu());
    old = std::exchange(DefaultSlot(), client);
  }
  if (old) (void)old->Stop();
  return client->Start();
}

errors::Error StartWithConfFile(const std::string& name, const Options& options) {
  auto [conf, err] = NewConf(name);
  if (err) return err;
  return StartWithConf(std::move(conf), options);
}

errors::Error Start(const Options& options) {
  auto [conf, err] = NewConfWithENV();
  if (err) {
    std::string file = options.dir.empty() ? kConfFileName : options.dir + "/" + kConfFileName;
    return StartWithConfFile(file, options);
  }
  return StartWithConf(std::move(conf), options);
}

errors::Error ContentError(const std::string& ns) {
  auto c = DefaultClient();
  return c ? c->ContentError(ns) : errors::Error();
}

void OnConfigChange(Client::Callback callback) {
  if (auto c = DefaultClient()) c->OnConfigChange(std::move(callback));
}

}  // namespace sarnic
