#pragma once
// Server: the operations of the share service. One value is made at start-up,
// registered with the RPC server (RegisterRPC) and called directly by the HTTP
// gateway with morvex::Background(); both reach the same methods.
//
//   share::Server srv;                  // reports through the process clients
//   share::RegisterRPC(*rpc_server, srv);
//   api::RespShareData reply;
//   if (auto err = srv.ShareData(morvex::Background(), arg, &reply)) ...
//
// Each method takes (context, request, reply) and returns an error; the
// reply starts empty. ShareData and Report return the bare catalogue value of
// their error (its root cause); GetLimit and Fission return errors as they
// are. Threads: every method may run on many request threads at once; each
// call has its own request, reply, Control and player record.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api/award.h"
#include "api/pb/api.pb.h"
#include "api/pb/awards/awards.pb.h"
#include "api/pb/mch.pb.h"
#include "api/share_data.h"
#include "libs/errors/error.h"
#include "morvex/context.h"

namespace morvex {
class Server;
}

namespace sharesrv::share {

// A statistics row: text keys to text values.
using StatRow = std::map<std::string, std::string>;

// The services the operations report to. A member left empty is skipped
// (statistics, promotion data and relations are dropped with a warning, a
// merchant lookup fails, an award answers System), so a partial set-up never
// crashes a request.
struct Outbound {
  // Sends a statistics row of `table` to the platform service and Kafka;
  // the row is handed over, so that it is not copied on the way.
  std::function<void(std::string_view table, StatRow row)> insertSLS;
  // Sends a player's promotion data to the platform service.
  std::function<void(std::string_view openID, const StatRow& data)> updatePromotionData;
  // Records that `friendID` joined through `user`'s share.
  std::function<void(uint64_t user, uint64_t friendID, std::string_view event)> addUserRelation;
  // The merchant record (the last good one when the merchant service fails).
  std::function<errors::Result<pb::MchInfo>(std::string_view mchID)> GetMch;
  // Grants the award of one request: Code, Msg and the props as JSON text.
  std::function<void(const api::RequestAward& req, api::ResponseCommon& resp)> DetailRequest;
};

// The process clients: insertSLS, updatePromotionData and addUserRelation of
// the service clients, merchant::GetMch and the award dispatch.
Outbound DefaultOutbound();

class Server {
 public:
  Server() : out_(DefaultOutbound()) {}
  explicit Server(Outbound out) : out_(std::move(out)) {}

  // The player's counters of today and the merchant's display limits.
  errors::Error GetLimit(const morvex::Context& ctx, const pb::ArgLimit& arg, pb::LimitInfo* reply);
  // Decides between nothing, a share and an ad, and returns the payload.
  errors::Error ShareData(const morvex::Context& ctx, const pb::ArgShare& arg,
                          api::RespShareData* reply);
  // ShareData for RPC callers: the same operation, the reply in its protobuf
  // twin, field for field.
  errors::Error ShareDataPB(const morvex::Context& ctx, const pb::ArgShare& arg,
                            pb::ShareData* reply);
  // Counts a reported share or ad, grants the award, sends promotion data.
  errors::Error Report(const morvex::Context& ctx, const pb::ArgReport& arg,
                       pb::ReplyReport* reply);
  // Records a friend relation from a share link and counts it on the inviter.
  errors::Error Fission(const morvex::Context& ctx, const pb::ArgFission& arg,
                        pb::ResponseCommonStatus* reply);

  // Award operations. ShareAwards and FuncAwardsInfo never fail; the
  // award-table operations return the database error.
  errors::Error ShareAwards(const morvex::Context& ctx, const awpb::ArgAward& arg,
                            awpb::ResponseAwards* reply);
  errors::Error FuncAwards(const morvex::Context& ctx, const awpb::FuncAward& arg,
                           awpb::ResponseAwards* reply);
  errors::Error UpdateFuncAwards(const morvex::Context& ctx, const awpb::FuncAward& arg,
                                 awpb::ResponseAwards* reply);
  errors::Error DeleteFuncAwards(const morvex::Context& ctx, const awpb::ReqFuncAward& arg,
                                 awpb::ResponseAwards* reply);
  errors::Error FuncAwardsInfo(const morvex::Context& ctx, const awpb::ReqFuncAward& arg,
                               awpb::RespFuncAwardInfo* reply);

 private:
  void sendRow(StatRow row) const;

  Outbound out_;
};

// The protobuf twin of a share-data reply.
void ToPB(const api::RespShareData& in, pb::ShareData* out);

// Registers the operations of `srv` (which must outlive `rpc`) on the RPC
// server under their method names.
errors::Error RegisterRPC(morvex::Server& rpc, Server& srv);

}  // namespace sharesrv::share
