/*
 * Forwards Dial and Watch to the one store bound for the process, and builds the option functions
 * a store applies to its settings. Bind has to come first, otherwise both return the kNoStore
 * error. Each forwarded call holds its own shared_ptr to the store, so a Bind during the call
 * cannot destroy the store under it.
 */
#include "pkg/publish/publish.h"

#include <utility>

#include "pkg/sync/shared_slot.h"

namespace sharesrv::publish {
namespace {

// A function-local static is built on first use, so the slot is ready even for a call made during
// static initialisation.
sync::SharedSlot<Store>& Slot() {
  static sync::SharedSlot<Store> slot;
  return slot;
}

constexpr errors::Node kNoStore{"publish: no store bound"};

}  // namespace

Option DataBase(std::string db) {
  // Copies db instead of moving it out, because an option may be applied more than once.
  return [db = std::move(db)](Opt& o) { o.DB = db; };
}
Option TimeOut(std::chrono::milliseconds d) {
  return [d](Opt& o) { o.TimeOut = d; };
}
Option MaxConn(uint64_t n) {
  return [n](Opt& o) { o.MaxPoolSize = n; };
}
WatchOption IgnoreDelete() {
  return [](WOpt& o) { o.IgnoreDel = true; };
}

std::string TypeName(pb::EvType type) {
  if (pb::EvType_IsValid(type)) return pb::EvType_Name(type);
  return std::to_string(static_cast<int>(type));
}

void Bind(std::shared_ptr<Store> store) {
  Slot().store(std::move(store));
}
std::shared_ptr<Store> Bound() {
  return Slot().load();
}

errors::Error Dial(const std::vector<std::string>& hosts, const std::string& password,
                   const std::vector<Option>& options) {
  auto store = Bound();
  if (!store) return errors::Error(&kNoStore);
  return store->Dial(hosts, password, options);
}

errors::Result<std::unique_ptr<Subscription>> Watch(std::string_view key, WatchHandler handler,
                                                    const std::vector<WatchOption>& options,
                                                    std::function<void()> on_resubscribed) {
  auto store = Bound();
  if (!store) return {nullptr, errors::Error(&kNoStore)};
  return store->Watch(key, std::move(handler), options, std::move(on_resubscribed));
}

}  // namespace sharesrv::publish
