/*
 * Carries events over Redis channels: Put encodes an event and publishes it, while Watch
 * subscribes and passes incoming payloads through Deliver, which decodes and filters them before
 * the handler runs. Dial has to come before Put and Watch, which otherwise return an error, and
 * Stop takes the client away again. A subscription can be ended by its handle or by Stop; both
 * work on the same SubState. The store's mutex is not held while a command is sent.
 */
#include "pkg/publish/store/redis/store.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "libs/utils/strconv.h"
#include "pkg/log/log.h"
#include "pkg/pbwire/wire.h"
#include "pkg/redis/redis.h"

namespace sharesrv::publish::redisstore {
namespace {

// The redis subscription behind one Watch; shared by the handle returned to
// the caller and the store, so that either may close it first.
struct SubState {
  std::mutex mu;
  std::unique_ptr<redis::Subscriber> sub;  // guarded by mu

  void Close() {
    // The pointer is taken out under the lock and closed outside it. Whoever comes first gets the
    // subscriber; a second call finds null and does nothing.
    std::unique_ptr<redis::Subscriber> s;
    {
      std::lock_guard lock(mu);
      s = std::move(sub);
    }
    if (s) s->Close();
  }
};

// Watch hands out weak pointers to the store, which requires the object to be owned by a
// shared_ptr, as New arranges.
class StoreRedis final : public Store, public std::enable_shared_from_this<StoreRedis> {
 public:
  errors::Error Dial(const std::vector<std::string>& hosts, const std::string& password,
                     const std::vector<Option>& options) override;
  errors::Error Put(std::string_view key, pb::EvType type, std::string_view value) override;
  void Stop() override;
  errors::Result<std::unique_ptr<Subscription>> Watch(
      std::string_view key, WatchHandler handler, const std::vector<WatchOption>& options,
      std::function<void()> on_resubscribed) override;

  void Forget(const std::shared_ptr<SubState>& st) {
    std::lock_guard lock(mu_);
    // Erasing an entry that Stop has already removed does nothing, so the order of the two does
    // not matter.
    subs_.erase(st);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<redis::Client> client_;     // guarded by mu_
  Opt opt_;                                   // guarded by mu_
  std::set<std::shared_ptr<SubState>> subs_;  // open subscriptions; guarded by mu_
};

// Refers to the store weakly, so a handle neither keeps the store alive nor depends on it: once
// the store is gone, Close ends the subscription and skips Forget. Closing twice is harmless,
// which lets the destructor call Close without checking.
class RedisSubscription final : public Subscription {
 public:
  RedisSubscription(std::shared_ptr<SubState> st, std::weak_ptr<StoreRedis> store)
      : st_(std::move(st)), store_(std::move(store)) {}
  ~RedisSubscription() override { Close(); }

  void Close() override {
    st_->Close();
    if (auto store = store_.lock()) store->Forget(st_);
  }

 private:
  std::shared_ptr<SubState> st_;
  std::weak_ptr<StoreRedis> store_;
};

// What one subscription does with a message: log it, decode it into a fresh
// event, drop what its options or its key exclude, hand the rest on.
void Deliver(std::string_view channel, std::string_view payload, const WOpt& wopt,
             const WatchHandler& handler) {
  // Logged before decoding, so that a payload that fails to decode is on record too.
  log::Info(fmt::format("收到后台配置变动:Message<{}: {}>", channel, payload));
  pb::Event event;  // fresh per message: nothing of the previous one stays
  if (auto err = pbwire::Unmarshal(payload, event)) {
    handler(nullptr, err);
    return;
  }
  // PUT is 0 and therefore absent from the wire, so an event without a type is handled as a PUT. A
  // number outside the two known types, such as 7, is dropped without telling the handler.
  switch (event.type()) {
    case pb::PUT:
      if (wopt.IgnorePut) return;
      break;
    case pb::DELETE:
      if (wopt.IgnoreDel) return;
      break;
    default:
      return;
  }
  if (!wopt.WithPrefix && event.key() != channel) return;
  handler(&event, errors::Error());
}

errors::Error StoreRedis::Dial(const std::vector<std::string>& hosts, const std::string& password,
                               const std::vector<Option>& options) {
  if (hosts.empty()) return errors::New("publish: no redis host");
  Opt opt;
  {
    std::lock_guard lock(mu_);
    // Options are applied to the stored opt_, so a later Dial that leaves one out keeps its
    // earlier value. The copy lets the rest run without the lock.
    for (const auto& o : options) o(opt_);
    opt = opt_;
  }
  redis::Options ro;
  ro.addr = hosts.front();  // later hosts are not used
  ro.password = password;
  ro.db = static_cast<int>(libs::utils::Atoi(opt.DB));
  ro.pool_size = static_cast<int>(opt.MaxPoolSize);
  ro.pool_timeout = opt.TimeOut;
  auto client = std::make_shared<redis::Client>(ro);
  // Ping may wait on the network, so it runs before the lock is taken; until then other calls go
  // on with the previous client.
  auto err = client->Ping();
  std::lock_guard lock(mu_);
  // The client is stored even when Ping failed, so a later Put or Watch tries the server instead
  // of reporting that the store was not dialled.
  client_ = std::move(client);
  return err;
}

errors::Error StoreRedis::Put(std::string_view key, pb::EvType type, std::string_view value) {
  std::shared_ptr<redis::Client> client;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the client object alive if Stop runs during the publish.
    client = client_;
  }
  if (!client) return errors::New("publish: store not dialled");
  pb::Event event;
  event.set_type(type);
  event.set_key(std::string(key));
  event.set_value(std::string(value));
  auto [data, err] = pbwire::Marshal(event);
  if (err) return err;
  // The number of receivers is discarded: publishing to a channel nobody watches is not an error.
  return client->Publish(key, data).second;
}

void StoreRedis::Stop() {
  std::set<std::shared_ptr<SubState>> subs;
  std::shared_ptr<redis::Client> client;
  {
    std::lock_guard lock(mu_);
    // Taking the set and the client out under the lock makes a second Stop find nothing to do, and
    // leaves Forget free to take the lock while the subscriptions are being closed.
    subs.swap(subs_);
    client = std::move(client_);
  }
  for (const auto& st : subs) st->Close();
  if (client) client->Close();
}

errors::Result<std::unique_ptr<Subscription>> StoreRedis::Watch(
    std::string_view key, WatchHandler handler, const std::vector<WatchOption>& options,
    std::function<void()> on_resubscribed) {
  std::shared_ptr<redis::Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (!client) return {nullptr, errors::New("publish: store not dialled")};
  WOpt wopt;
  for (const auto& o : options) o(wopt);
  auto st = std::make_shared<SubState>();
  // The handler may run before Watch returns, because delivery has its own thread. The callback
  // owns copies of the options and the handler, so nothing in it refers to this call's locals.
  auto [sub, err] = client->Subscribe(
      {std::string(key)},
      [wopt, handler = std::move(handler)](std::string_view channel, std::string_view payload) {
        Deliver(channel, payload, wopt, handler);
      },
      std::move(on_resubscribed));
  if (err) return {nullptr, err};
  // No lock is needed yet: st becomes visible to other threads with the insert below.
  st->sub = std::move(sub);
  {
    std::lock_guard lock(mu_);
    subs_.insert(st);
  }
  std::unique_ptr<Subscription> handle = std::make_unique<RedisSubscription>(st, weak_from_this());
  return {std::move(handle), errors::Error()};
}

}  // namespace

std::shared_ptr<Store> New() {
  return std::make_shared<StoreRedis>();
}

}  // namespace sharesrv::publish::redisstore
