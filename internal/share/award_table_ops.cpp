// The award operations of Server: ShareAwards and the administration of the
// function-award table. Table changes reach the award map of the process at
// its next rebuild (the next function-point change event or start), never
// at once.

#include <cstdio>

#include "internal/funcaward/funcaward.h"
#include "internal/share/award_dispatch.h"
#include "internal/share/server.h"
#include "pkg/log/log.h"

namespace sharesrv::share {
namespace {

// Insert and update both build their row here, so a field added to the table has to be copied in
// this one place to reach both.
funcaward::FuncAward Row(const awpb::FuncAward& arg) {
  funcaward::FuncAward row;
  row.Func = arg.func();
  row.MchID = arg.mch_id();
  row.Awards = arg.awards();
  row.LimitNum = arg.limit_num();
  row.AwardsType = arg.awards_type();
  row.Remark = arg.remark();
  return row;
}

}  // namespace

// The RPC itself returns no error whatever the outcome: DetailRequest fills resp, and a refused
// award reaches the caller only through the code and message copied into the reply.
errors::Error Server::ShareAwards(const morvex::Context&, const awpb::ArgAward& arg,
                                  awpb::ResponseAwards* reply) {
  api::RequestAward req;
  req.OpenID = arg.open_id();
  req.Times = arg.times();
  req.UUID = arg.uuid();
  req.AppID = arg.app_id();
  req.ChannelID = arg.channel_id();
  req.Func = arg.func();
  req.ShareType = arg.share_type();
  req.ShareStatus = arg.share_status();
  req.ShareMsg = arg.share_msg();
  req.TS = arg.ts();
  req.Custom = arg.custom();
  req.MchID = arg.mch_id();
  req.GameID = arg.game_id();
  api::ResponseCommon resp;
  DetailRequest(req, resp);
  reply->set_code(resp.Code);
  reply->set_msg(resp.Msg);
  reply->set_prop(resp.Prop);
  log::Infof("接收到请求参数:{},\n 返回参数:{}", RequestAwardText(req), ResponseCommonText(resp));
  return {};
}

// The reply is left untouched, so the returned error alone tells the caller whether the insert
// worked; the new row's id is dropped.
errors::Error Server::FuncAwards(const morvex::Context&, const awpb::FuncAward& arg,
                                 awpb::ResponseAwards*) {
  auto [id, err] = funcaward::InsertFuncAwards(Row(arg));
  (void)id;
  if (err) {
    log::Error(err.Text());
    return err;
  }
  return {};
}

// In the log, "update start" is followed by either the error text or "update complete", which
// shows how the call ended.
errors::Error Server::UpdateFuncAwards(const morvex::Context&, const awpb::FuncAward& arg,
                                       awpb::ResponseAwards*) {
  log::Info("update start");
  if (auto err = funcaward::UpdateFuncAwards(Row(arg))) {
    log::Error(err.Text());
    return err;
  }
  log::Info("update complete");
  return {};
}

// The function name and merchant id together select what is deleted.
errors::Error Server::DeleteFuncAwards(const morvex::Context&, const awpb::ReqFuncAward& arg,
                                       awpb::ResponseAwards*) {
  if (auto err = funcaward::DeleteFuncAwards(arg.func(), arg.mch_id())) {
    log::Error(err.Text());
    return err;
  }
  return {};
}

errors::Error Server::FuncAwardsInfo(const morvex::Context&, const awpb::ReqFuncAward& arg,
                                     awpb::RespFuncAwardInfo* reply) {
  // Function "moneytree" with merchant id "7" looks up "moneytree_7"; the order and the underscore
  // must match the keys of the award map.
  const std::string key = arg.func() + "_" + arg.mch_id();
  auto award = funcaward::GetFuncMap(key);
  log::Infof("background:{}", award ? award->String() : std::string());
  reply->set_code(0);
  reply->set_msg("ok");
  // An unknown key still answers code 0 and "ok", so a caller must check whether data is set to
  // tell a miss from a hit. The return has to come before mutable_data, which creates the
  // submessage just by being called.
  if (!award) {
    log::Info("not find funcKey:" + key);
    return {};
  }
  auto* data = reply->mutable_data();
  data->set_func(arg.func());
  data->set_mch_id(arg.mch_id());
  // Type 1 reads its awards from AwardsByNum, and every other type from Awards; each has its own
  // JSON writer, but both results go into the same text field.
  data->set_awards(award->AwardsType == 1 ? PropsByNumJSON(award->AwardsByNum)
                                          : PropsJSON(award->Awards));
  data->set_limit_num(static_cast<int32_t>(award->LimitNum));
  data->set_awards_type(static_cast<int32_t>(award->AwardsType));
  data->set_remark(award->Remark);
  std::string line = data->ShortDebugString();
  // Written by length and flushed at once, so the line does not wait in the buffer when stdout is
  // a pipe or a file.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace sharesrv::share
