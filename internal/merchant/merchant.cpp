#include "internal/merchant/merchant.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "config/config.h"
#include "internal/errs/errs.h"
#include "morvex/client.h"
#include "pkg/log/log.h"

namespace sharesrv::merchant {
namespace {

// kLookupTimeout, or what a test set.
std::atomic<int64_t> lookupTimeoutMs{kLookupTimeout.count()};

// The last record received per merchant: read on every failed lookup,
// written on every good one (every signed request), so the map is split in
// shards and a write under the lock is only a pointer swap.
class MchStore {
 public:
  void Put(const std::string& id, const pb::MchInfo& info) {
    auto rec = std::make_shared<const pb::MchInfo>(info);
    Shard& sh = ShardOf(id);
    std::unique_lock lock(sh.mu);
    sh.records[id].swap(rec);
  }
  std::shared_ptr<const pb::MchInfo> Get(const std::string& id) const {
    const Shard& sh = ShardOf(id);
    std::shared_lock lock(sh.mu);
    auto it = sh.records.find(id);
    return it == sh.records.end() ? nullptr : it->second;
  }
  void Clear() {
    for (auto& sh : shards_) {
      std::unique_lock lock(sh.mu);
      sh.records.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const pb::MchInfo>> records;  // guarded by mu
  };
  Shard& ShardOf(const std::string& id) {
    return shards_[std::hash<std::string>{}(id) % shards_.size()];
  }
  const Shard& ShardOf(const std::string& id) const {
    return shards_[std::hash<std::string>{}(id) % shards_.size()];
  }
  std::array<Shard, 16> shards_;
};

struct Lookup {
  std::string getMchInfo, getAppList, getChannelList;
  std::shared_ptr<morvex::Client> client;
};

// Set by Init during start-up and only read afterwards.
Lookup& State() {
  static Lookup* lookup = new Lookup();  // lives as long as the process
  return *lookup;
}

MchStore& mchStore() {
  static MchStore* store = new MchStore();  // lives as long as the process
  return *store;
}

inline constexpr errors::Node kNotStarted{"merchant: lookup client not made yet"};
inline constinit const errors::Error ErrNotStarted{&kNotStarted};

}  // namespace

void Init(task::Runtime* runtime) {
  std::string srv = config::GetMchSrvName();
  if (srv.empty()) srv = defaultMchSrvName;
  Lookup made;
  made.getMchInfo = fmt::format("{}.{}", srv, "GetMchInfo");
  made.getAppList = fmt::format("{}.{}", srv, "GetAppList");
  made.getChannelList = fmt::format("{}.{}", srv, "GetChannelList");
  made.client = std::make_shared<morvex::Client>(morvex::ClientOption{.Runtime = runtime});
  State() = std::move(made);
}

const std::string& RPCGetMchInfo() {
  return State().getMchInfo;
}
const std::string& RPCGetAppList() {
  return State().getAppList;
}
const std::string& RPCGetChannelList() {
  return State().getChannelList;
}

errors::Result<pb::MchInfo> GetMch(std::string_view mchID) {
  const Lookup& s = State();
  std::string id(mchID);
  pb::ArgMch arg;
  arg.set_name(id);
  pb::MchInfo reply;
  errors::Error err = ErrNotStarted;
  if (s.client)
    err = s.client->Call(
        morvex::WithTimeout(morvex::Background(), std::chrono::milliseconds(lookupTimeoutMs)),
        s.getMchInfo, arg, &reply);
  if (!err) {
    mchStore().Put(id, reply);
    return {std::move(reply), errors::Error{}};
  }
  log::Warnw("RPC ERROR: " + s.getMchInfo, "error", err);
  if (auto kept = mchStore().Get(id)) return {*kept, {}};
  return {pb::MchInfo(), errors::Wrap(errs::RPC, err.Text())};
}

void ResetForTest() {
  if (State().client) State().client->Close();
  State() = Lookup();
  mchStore().Clear();
  lookupTimeoutMs = kLookupTimeout.count();
}

void SetLookupTimeoutForTest(std::chrono::milliseconds bound) {
  lookupTimeoutMs = bound.count();
}

}  // namespace sharesrv::merchant
