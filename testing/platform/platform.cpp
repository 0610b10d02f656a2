#include "testing/platform/platform.h"

#include <fstream>

#include "pkg/pbjson/json.h"

namespace sharesrv::testkit {

// Records are keyed by name, so a second Put with the same name replaces the first.
void MerchantStandIn::Put(const pb::MchInfo& info) {
  std::lock_guard lock(mu_);
  records_[info.name()] = info;
}

bool MerchantStandIn::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  return records_.erase(name) > 0;
}

// Loads all or nothing as far as parsing goes: records are collected first and stored only once
// every line has parsed, so a bad line leaves the existing records as they were. If a name occurs
// twice, the later line wins.
errors::Error MerchantStandIn::LoadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::New("cannot read merchant fixture " + path);
  std::vector<pb::MchInfo> read;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Blank lines are skipped but still counted, so the number in an error matches the file: a bad
    // record after one blank line is reported as path:2.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    pb::MchInfo info;
    if (auto err = pbjson::Unmarshal(line, info)) {
      return errors::Wrap(err, path + ":" + std::to_string(n));
    }
    read.push_back(std::move(info));
  }
  for (const auto& info : read) Put(info);
  return {};
}

std::vector<std::string> MerchantStandIn::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_.Items();
}

size_t MerchantStandIn::LookupCount() const {
  std::lock_guard lock(mu_);
  return lookups_.Total();
}

// Takes no lock itself, unlike the accessors above, so mu_ must already be held by the caller.
void MerchantStandIn::KeepLocked(size_t keep) {
  lookups_.SetKeep(keep);
}

errors::Error MerchantStandIn::GetMchInfo(const morvex::Context&, const pb::ArgMch& arg,
                                          pb::MchInfo* reply) {
  {
    // Recorded before the outcome is known, so lookups that end in an error or find no merchant
    // are listed too. The inner scope releases mu_ before Enter runs.
    std::lock_guard lock(mu_);
    lookups_.Add(arg.name());
  }
  if (auto err = Enter("GetMchInfo", pbjson::MarshalFast(arg))) return err;
  // Locked again only for the search and copy, so the answer reflects the records as they are
  // after Enter returns, including a Put made in the meantime.
  std::lock_guard lock(mu_);
  auto it = records_.find(arg.name());
  if (it == records_.end()) return errors::New("merchant " + arg.name() + " not found");
  *reply = it->second;
  return {};
}

errors::Error MerchantStandIn::RegisterOn(morvex::Server& server) {
  return server.Register(this, {morvex::Method("GetMchInfo", &MerchantStandIn::GetMchInfo)});
}

std::vector<ZarnStandIn::ArgSLS> ZarnStandIn::Rows() const {
  std::lock_guard lock(mu_);
  return rows_.Items();
}

std::vector<ZarnStandIn::ArgPromotion> ZarnStandIn::Promotions() const {
  std::lock_guard lock(mu_);
  return promotions_.Items();
}

std::vector<ZarnStandIn::ArgRelation> ZarnStandIn::Relations() const {
  std::lock_guard lock(mu_);
  return relations_.Items();
}

// One lock covers all three totals, so the sum belongs to a single moment.
size_t ZarnStandIn::Calls() const {
  std::lock_guard lock(mu_);
  return rows_.Total() + promotions_.Total() + relations_.Total();
}

void ZarnStandIn::KeepLocked(size_t keep) {
  rows_.SetKeep(keep);
  promotions_.SetKeep(keep);
  relations_.SetKeep(keep);
}

errors::Error ZarnStandIn::InsertSLS(const morvex::Context&, const plinto::RPCBody<ArgSLS>& arg,
                                     Reply*) {
  {
    // The row is kept even when Enter then answers with an error; the two handlers below work the
    // same way.
    std::lock_guard lock(mu_);
    rows_.Add(arg.msg);
  }
  return Enter("InsertSLS", arg.msg.String());
}

errors::Error ZarnStandIn::UpdatePromotionData(const morvex::Context&,
                                               const plinto::RPCBody<ArgPromotion>& arg, Reply*) {
  {
    std::lock_guard lock(mu_);
    promotions_.Add(arg.msg);
  }
  return Enter("UpdatePromotionData", arg.msg.String());
}

errors::Error ZarnStandIn::AddUserRelation(const morvex::Context&,
                                           const plinto::RPCBody<ArgRelation>& arg, Reply*) {
  {
    std::lock_guard lock(mu_);
    relations_.Add(arg.msg);
  }
  return Enter("AddUserRelation", arg.msg.String());
}

errors::Error ZarnStandIn::RegisterOn(morvex::Server& server) {
  return server.Register(this,
                         {morvex::Method("InsertSLS", &ZarnStandIn::InsertSLS),
                          morvex::Method("UpdatePromotionData", &ZarnStandIn::UpdatePromotionData),
                          morvex::Method("AddUserRelation", &ZarnStandIn::AddUserRelation)});
}

std::vector<ReceivedFriend> RelationStandIn::Friends() const {
  std::lock_guard lock(mu_);
  return friends_.Items();
}

size_t RelationStandIn::FriendCount() const {
  std::lock_guard lock(mu_);
  return friends_.Total();
}

void RelationStandIn::KeepLocked(size_t keep) {
  friends_.SetKeep(keep);
}

errors::Error RelationStandIn::AddFriend(const morvex::Context& ctx, const pb::UserFriend& arg,
                                         pb::ReplyCommon*) {
  // The appid travels in the call's metadata rather than in the message, so it is stored beside
  // the argument and added to the text given to Enter.
  std::string appid = morvex::GetMeta(ctx, "appid");
  {
    std::lock_guard lock(mu_);
    friends_.Add({arg, appid});
  }
  return Enter("AddFriend", pbjson::MarshalFast(arg) + " appid=" + appid);
}

errors::Error RelationStandIn::RegisterOn(morvex::Server& server) {
  return server.Register(this, {morvex::Method("AddFriend", &RelationStandIn::AddFriend)});
}

}  // namespace sharesrv::testkit
