#pragma once
// A small publish/subscribe store of rule-change events. One implementation
// (Redis, pkg/publish/store/redis) is bound as the process's store at start;
// Dial and Watch below forward to it.
//
//   publish::Bind(redisstore::New());
//   if (auto err = publish::Dial({addr}, password, {publish::MaxConn(10)})) ...
//   auto [sub, err] = publish::Watch("dozuzi2:event:@DomainChange", handler,
//                                    {publish::IgnoreDelete()});
//
// Threads: a subscription delivers its events one at a time on a thread of
// its own; the handler gets a fresh event each time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/publish/pb/pb.pb.h"

namespace sharesrv::publish {

// Connection options.
struct Opt {
  std::string User;                     // no option sets it
  std::string DB;                       // database number as decimal text; 0 when not one
  std::chrono::milliseconds TimeOut{};  // wait for a pooled connection; 0: the client's default
  uint64_t MaxPoolSize = 0;             // 0: the client's default
};
using Option = std::function<void(Opt&)>;
Option DataBase(std::string db);
Option TimeOut(std::chrono::milliseconds d);
Option MaxConn(uint64_t n);

// Watch options of one subscription.
struct WOpt {
  bool IgnorePut = false;
  bool IgnoreDel = false;
  bool WithPrefix = false;  // deliver events whatever their key
};
using WatchOption = std::function<void(WOpt&)>;
WatchOption IgnoreDelete();

// Called with an event, or with no event and the error that prevented one
// (an undecodable payload).
using WatchHandler = std::function<void(const pb::Event* event, const errors::Error& err)>;

// An open subscription; Close (or destruction) ends its delivery.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void Close() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Connects to the first host (the list must not be empty) and checks the
  // server answers.
  virtual errors::Error Dial(const std::vector<std::string>& hosts, const std::string& password,
                             const std::vector<Option>& options) = 0;
  // Publishes an event on the channel `key`.
  virtual errors::Error Put(std::string_view key, pb::EvType type, std::string_view value) = 0;
  // Closes every subscription, then the connection.
  virtual void Stop() = 0;
  // Subscribes to the channel `key` and returns once the server confirmed
  // it. Events whose key is the channel (or any, with WithPrefix) and whose
  // type the options do not drop reach `handler`. A lost connection is
  // re-dialled and the channel subscribed again; events published in the gap
  // are lost, and `on_resubscribed` is then called on the delivery thread.
  virtual errors::Result<std::unique_ptr<Subscription>> Watch(
      std::string_view key, WatchHandler handler, const std::vector<WatchOption>& options,
      std::function<void()> on_resubscribed = nullptr) = 0;
};

// The name of an event type: "PUT", "DELETE", or the number.
std::string TypeName(pb::EvType type);

// Binds the process's store; call during start-up.
void Bind(std::shared_ptr<Store> store);
// The bound store, or null.
std::shared_ptr<Store> Bound();

// The bound store's Dial and Watch; an error when none is bound.
errors::Error Dial(const std::vector<std::string>& hosts, const std::string& password,
                   const std::vector<Option>& options);
errors::Result<std::unique_ptr<Subscription>> Watch(
    std::string_view key, WatchHandler handler, const std::vector<WatchOption>& options,
    std::function<void()> on_resubscribed = nullptr);

}  // namespace sharesrv::publish
