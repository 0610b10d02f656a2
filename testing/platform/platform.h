#pragma once
// Stand-ins for the platform services the share service calls:
//   MerchantStandIn  "<name>.GetMchInfo" (ArgMch -> MchInfo) from a fixture
//   ZarnStandIn      "zarn.InsertSLS", "zarn.UpdatePromotionData",
//                    "zarn.AddUserRelation" (platform messages -> ReplyCommon)
//   RelationStandIn  "<name>.AddFriend" (UserFriend -> pb.ReplyCommon),
//                    keeping the caller's "appid" metadata
// Each records the decoded arguments it received, in arrival order, also
// when it was scripted to fail: the most recent ones (SetKeep, default
// 1000 per method) and a count of all. See standin.h for serving and
// scripting.
//
//   MerchantStandIn mch;             // service "mchsrv"
//   mch.Put(info);                   // looked up by info.name()
//   ASSERT_FALSE(mch.Start());

#include <map>
#include <string>
#include <vector>

#include "api/pb/api.pb.h"
#include "api/pb/mch.pb.h"
#include "plinto/protocol/rpcdata.h"
#include "plinto/rpcbody/rpc_body.h"
#include "testing/platform/recent.h"
#include "testing/platform/standin.h"

namespace sharesrv::testkit {

class MerchantStandIn final : public ServiceStandIn {
 public:
  explicit MerchantStandIn(std::string name = "mchsrv") : ServiceStandIn(std::move(name)) {}
  ~MerchantStandIn() override { Stop(); }

  // Adds or replaces the record answered for ArgMch{name = info.name()}.
  void Put(const pb::MchInfo& info);
  bool Remove(const std::string& name);
  // Reads records from a file of JSON lines, one MchInfo object per line
  // ({"id":1,"name":"1001","secret":"s","only_success":true}); blank lines
  // are skipped. Nothing is added when a line does not read.
  errors::Error LoadFixture(const std::string& path);

  // The names asked for, in order (the most recent ones).
  std::vector<std::string> Lookups() const;
  // Lookups so far, also those no longer kept.
  size_t LookupCount() const;

  errors::Error GetMchInfo(const morvex::Context& ctx, const pb::ArgMch& arg, pb::MchInfo* reply);

 private:
  errors::Error RegisterOn(morvex::Server& server) override;
  void KeepLocked(size_t keep) override;
  std::map<std::string, pb::MchInfo> records_;  // guarded by mu_
  Recent<std::string> lookups_;                 // guarded by mu_
};

class ZarnStandIn final : public ServiceStandIn {
 public:
  using ArgSLS = plinto::protocol::ArgSLS;
  using ArgPromotion = plinto::protocol::ArgPromotionUpdateData;
  using ArgRelation = plinto::protocol::ArgAddUserRelation;
  using Reply = plinto::RPCBody<plinto::protocol::ReplyCommon>;

  ZarnStandIn() : ServiceStandIn("zarn") {}
  ~ZarnStandIn() override { Stop(); }

  // The most recent calls of each method.
  std::vector<ArgSLS> Rows() const;
  std::vector<ArgPromotion> Promotions() const;
  std::vector<ArgRelation> Relations() const;
  // Calls of every method so far, also those no longer kept.
  size_t Calls() const;

  errors::Error InsertSLS(const morvex::Context& ctx, const plinto::RPCBody<ArgSLS>& arg,
                          Reply* reply);
  errors::Error UpdatePromotionData(const morvex::Context& ctx,
                                    const plinto::RPCBody<ArgPromotion>& arg, Reply* reply);
  errors::Error AddUserRelation(const morvex::Context& ctx, const plinto::RPCBody<ArgRelation>& arg,
                                Reply* reply);

 private:
  errors::Error RegisterOn(morvex::Server& server) override;
  void KeepLocked(size_t keep) override;
  Recent<ArgSLS> rows_;              // guarded by mu_
  Recent<ArgPromotion> promotions_;  // guarded by mu_
  Recent<ArgRelation> relations_;    // guarded by mu_
};

struct ReceivedFriend {
  pb::UserFriend arg;
  std::string appid;  // the call's "appid" metadata
};

class RelationStandIn final : public ServiceStandIn {
 public:
  explicit RelationStandIn(std::string name = "quelt_relation") : ServiceStandIn(std::move(name)) {}
  ~RelationStandIn() override { Stop(); }

  // The most recent calls.
  std::vector<ReceivedFriend> Friends() const;
  // Calls so far, also those no longer kept.
  size_t FriendCount() const;

  errors::Error AddFriend(const morvex::Context& ctx, const pb::UserFriend& arg,
                          pb::ReplyCommon* reply);

 private:
  errors::Error RegisterOn(morvex::Server& server) override;
  void KeepLocked(size_t keep) override;
  Recent<ReceivedFriend> friends_;  // guarded by mu_
};

}  // namespace sharesrv::testkit
