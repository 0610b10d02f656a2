#pragma once
// The configuration-centre client: follows namespaces of one application
// and cluster, keeps their pairs, tells a callback what changed, keeps a
// local backup file, and decodes everything it holds into a tagged record.
//
//   auto client = std::make_shared<sarnic::Client>(conf);
//   if (auto err = client->Start()) ...;      // first cycle on this thread
//   client->OnConfigChange([&](const sarnic::ChangeEvent& ev) { ... });
//   MyConf c;
//   auto err = client->Unmarshal(c);
//
// Threads: Start runs the first poll cycle on the caller's thread, then a
// poll loop on its own thread; callbacks run on one change thread, one
// event at a time, and the poll loop waits until the callback thread has
// taken each event. Stop ends both and waits for them (a callback running
// at that moment finishes first).
//
// Backup file (Conf::EnableLocalCache): written after a successful cycle
// once a fetch has applied a release since the last write, never in
// between, so a failing cycle cannot replace a good file with a partial one.
// It is left untouched while a followed namespace has nothing cached (no
// release applied and none loaded from the file): a centre answering 403 or
// 404 for a namespace must not turn a good file into one without it. When
// the first cycle fails the file is loaded instead.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/errors/error.h"
#include "libs/sarnic/cache.h"
#include "libs/sarnic/change.h"
#include "libs/sarnic/channel.h"
#include "libs/sarnic/conf.h"
#include "libs/sarnic/http.h"
#include "libs/sarnic/notify.h"
#include "libs/sarnic/poller.h"
#include "libs/sarnic/unmarshal.h"
#include "pkg/log/outage.h"

namespace sarnic {

class Client {
 public:
  using Callback = std::function<void(const ChangeEvent&)>;

  explicit Client(Conf conf, Options options = {});
  ~Client() { (void)Stop(); }  // Stop never fails
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first poll cycle (or the backup file when it fails and the backup
  // is on); on success the poll loop starts.
  errors::Error Start();
  // Ends the poll loop and the callback thread; events waiting to be
  // delivered are dropped. Returns no error.
  errors::Error Stop();

  // Starts a thread that calls `callback` for every change event from now
  // on, one at a time.
  void OnConfigChange(Callback callback);
  // The change channel, made when missing; events are delivered to it.
  std::shared_ptr<ChangeChannel> WatchUpdate();

  // Fills `record` from every cached namespace with the settings' tag name
  // and one-namespace mode: in that mode a single namespace's value fills
  // the record directly; else each namespace fills the field tagged with
  // its name.
  template <Record R>
  errors::Error Unmarshal(R& record) const {
    Value all = caches_.Generic();
    if (conf_.OneNamespaceMode && all.map.size() == 1)
      return Decode(all.map[0].second, conf_.TagName, record);
    return Decode(all, conf_.TagName, record);
  }

  // Why a document namespace decodes to nothing: its content does not parse
  // (the parser's message and position) or is not a map. Unmarshal leaves
  // such a namespace empty without an error; this says why.
  errors::Error ContentError(const std::string& ns) const { return caches_.ContentError(ns); }

  // Readers of single values: the default when the key is missing or its
  // value empty.
  std::string GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                          const std::string& def);
  std::string GetStringValue(const std::string& key,
                             const std::string& def);  // namespace "application"
  std::string GetNameSpaceContent(const std::string& ns, const std::string& def);  // key "content"
  std::vector<std::string> GetAllKeys(const std::string& ns);

  const Conf& conf() const { return conf_; }
  // Where the backup file lives: ".<appid>_<cluster>" in Options::dir.
  std::string BackupPath() const;

  // Applies a fetched namespace to its cache and gives what changed (none
  // when nothing did). The reply's name selects the namespace.
  std::optional<ChangeEvent> HandleResult(const FetchResult& result);
  // Fetches one namespace and delivers its change event.
  errors::Error HandleNamespaceUpdate(const std::string& ns);
  // Hands an event to the change thread, or drops it when no callback or
  // channel exists; waits until it is taken or the client stops.
  void DeliveryChangeEvent(ChangeEvent event);

  NotificationRepo& notifications() { return poller_->notifications(); }

 private:
  void AfterCycle(const errors::Error& err);
  // Writes the backup when it is on, a release was applied since the last
  // write and every followed namespace has something cached.
  void MaybeWriteBackup();
  void WriteBackup();

  Conf conf_;
  Options options_;
  NamespaceCache caches_;
  Cache release_keys_;
  std::unique_ptr<Requester> requester_;
  std::unique_ptr<LongPoller> poller_;
  // Cycles of the poll loop that failed and recovered, logged with the
  // centre's address (one entry each way, not one per cycle).
  sharesrv::log::OutageLog outages_;

  // Releases applied by fetches, and how many of them the backup file had
  // seen when it was last written (by the poll thread).
  std::atomic<uint64_t> applied_{0};
  std::atomic<uint64_t> backed_up_{0};
  std::mutex filled_mu_;
  std::set<std::string> filled_;  // guarded by filled_mu_; namespaces with a release

  std::mutex mu_;
  std::shared_ptr<ChangeChannel> chan_;  // guarded by mu_
  std::vector<std::thread> callbacks_;   // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
};

// The process-wide client and its package-level functions.

// Settings from the environment, else from "sarnic.json" (in
// Options::dir), then StartWithConf.
errors::Error Start(const Options& options = {});
errors::Error StartWithConfFile(const std::string& name, const Options& options = {});
// An empty TagName becomes "config"; the new client becomes the
// process-wide one and is started.
errors::Error StartWithConf(Conf conf, const Options& options = {});
// The process-wide client; null before StartWithConf.
std::shared_ptr<Client> DefaultClient();
// Stops and forgets the process-wide client.
void StopDefault();

void OnConfigChange(Client::Callback callback);

template <Record R>
errors::Error Unmarshal(R& record) {
  auto c = DefaultClient();
  if (!c) return errors::New("sarnic: client not started");
  return c->Unmarshal(record);
}

// ContentError of the process-wide client; none before StartWithConf.
errors::Error ContentError(const std::string& ns);

// Start, then decode the cached namespaces into `record`.
template <Record R>
errors::Error StartAndUnmarshal(R& record, const Options& options = {}) {
  if (auto err = Start(options)) return err;
  return Unmarshal(record);
}

}  // namespace sarnic
