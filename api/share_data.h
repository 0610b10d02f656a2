#pragma once
// The share route's records: RespShareData, the share payload that the
// ShareData operation fills and the reply carries in `data`, and
// ReqShareData, the share body as the API document describes it (the route
// binds the body into the protobuf ArgShare instead).

#include <cstdint>
#include <string>
#include <utility>

#include "api/json_write.h"

namespace sharesrv::api {

// All 24 keys are always written, zeros and empty texts included.
struct RespShareData {
  std::string Type;                   // type: "share" or "ad"
  std::string Func;                   // func
  std::string Material;               // material: "image", "card", "a2m" or "url"
  int32_t MaterialId = 0;             // materialid
  std::string WxId;                   // wxid
  int32_t IsSysShare = 0;             // is_system_share
  std::string Domain;                 // domain
  std::string Title;                  // title
  std::string Url;                    // url
  std::string Image;                  // image
  std::string Text;                   // desc
  int32_t Shared = 0;                 // share_limit
  int32_t SharedAward = 0;            // share_a_limit
  int32_t Ad = 0;                     // ad_limit
  int32_t AdAward = 0;                // ad_a_limit
  int32_t Times = 0;                  // use_limit
  int32_t AdShowLimit = 0;            // ad_show_all
  int32_t ShareShowLimit = 0;         // share_show_all
  int32_t FissionUserShareCount = 0;  // fusc
  std::string Uuid;                   // uuid
  int32_t Method = 0;                 // method
  std::string Transmitargs;           // transmitargs
  int32_t Needreport = 0;             // needreport
  int32_t Syncreport = 0;             // syncreport

  // Clears every member; the record is pooled, and one player's title or URL
  // must never reach another.
  RespShareData& Reset() {
    *this = RespShareData{};
    return *this;
  }
};

void AppendJSON(std::string& out, const RespShareData& v, JSONForm form);

// Log form (the fast writer), for the "[resp] - ShareData" entry.
void LogValue(std::string& out, const RespShareData& v);

class ReqShareData {
 public:
  std::string AppType;        // app_type, required
  std::string Func;           // func, required
  std::string AppID;          // app_id, required
  std::string ChannelID;      // channel_id, required
  std::string ForceType;      // force_type, omitted when empty
  int32_t Platform = 0;       // platform, required
  int32_t Region = 0;         // region, omitted when empty
  int32_t GameRound = 0;      // game_round, omitted when empty
  std::string Device;         // device, omitted when empty
  int32_t RechargeLevel = 0;  // recharge_level, omitted when empty
  std::string Custom;         // custom, omitted when empty
  int32_t ForceMethod = 0;    // force_method, omitted when empty
  int32_t PlayerLevel = 0;    // player_level, omitted when empty
  std::string ClientIP;       // client_ip, omitted when empty
  std::string Regdate;        // regdate
  int32_t Level = 0;          // level
  int32_t Gameid = 0;         // gameid
  int32_t Roomid = 0;         // roomid
  std::string Transmitargs;   // transmitargs

  // Not part of the JSON form in either direction.
  const std::string& wxid() const { return wxid_; }
  void set_wxid(std::string v) { wxid_ = std::move(v); }

  // Clears every member, wxid included.
  ReqShareData& Reset() {
    *this = ReqShareData{};
    return *this;
  }

 private:
  std::string wxid_;
};

// The "required" marks are not checked here: nothing binds into this record.
void AppendJSON(std::string& out, const ReqShareData& v, JSONForm form);

}  // namespace sharesrv::api
