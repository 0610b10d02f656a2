#include "internal/merchant/merchant.h"

#include <fmt/format.h>

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "config/config.h"
#include "internal/errs/errs.h"
#include "morvex/client.h"
#include "pkg/log/log.h"

namespace sharesrv::merchant {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupTimeout = 200ms;

// The last record received per merchant: read on every failed lookup,
// written on every good one.
class MchStore {
 public:
  void Put(const std::string& id, const pb::MchInfo& info) {
    std::unique_lock lock(mu_);
    records_[id] = info;
  }
  bool Get(const std::string& id, pb::MchInfo& out) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    out = it->second;
    return true;
  }
  void Clear() {
    std::unique_lock lock(mu_);
    records_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, pb::MchInfo> records_;  // guarded by mu_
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

void Init() {
  std::string srv = config::GetMchSrvName();
  if (srv.empty()) srv = defaultMchSrvName;
  Lookup made;
  made.getMchInfo = fmt::format("{}.{}", srv, "GetMchInfo");
  made.getAppList = fmt::format("{}.{}", srv, "GetAppList");
  made.getChannelList = fmt::format("{}.{}", srv, "GetChannelList");
  made.client = std::make_shared<morvex::Client>();
  State() = std::move(made);
}

const std::string& RPCGetMchInfo() { return State().getMchInfo; }
const std::string& RPCGetAppList() { return State().getAppList; }
const std::string& RPCGetChannelList() { return State().getChannelList; }

errors::Result<pb::MchInfo> GetMch(std::string_view mchID) {
  const Lookup& s = State();
  std::string id(mchID);
  pb::ArgMch arg;
  arg.set_name(id);
  pb::MchInfo reply;
  errors::Error err = ErrNotStarted;
  if (s.client) err = s.client->Call(morvex::WithTimeout(morvex::Background(), kLookupTimeout), s.getMchInfo, arg, &reply);
  if (!err) {
    mchStore().Put(id, reply);
    return {std::move(reply), {}};
  }
  log::Warnw("RPC ERROR: " + s.getMchInfo, "error", err);
  pb::MchInfo kept;
  if (mchStore().Get(id, kept)) return {std::move(kept), {}};
  return {pb::MchInfo(), errors::Wrap(errs::RPC, err.Text())};
}

void ResetForTest() {
  if (State().client) State().client->Close();
  State() = Lookup();
  mchStore().Clear();
}

}  // namespace sharesrv::merchant
