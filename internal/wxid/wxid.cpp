/*
 * Looks up one WeChat app id with a single bounded query over three joined tables, and passes a
 * failure of the query or of the scan back with an empty text.
 */
#include "internal/wxid/wxid.h"

#include <chrono>

#include "pkg/db/db.h"

namespace sharesrv::wxid {

// Bound of one read.
constexpr std::chrono::seconds kQueryTimeout{5};

errors::Result<std::string> GetWechatAppID(std::string_view mchID, std::string_view appID,
                                           std::string_view channelID) {
  // The arguments follow the order of the placeholders (app, channel, merchant), not that of the
  // parameters.
  auto [row, err] = db::Engine()->QueryRow(
      kQueryTimeout,
      "SELECT a.wechat_appid FROM wechat_access a, wechat_relation wr, wechat_appid wa WHERE "
      "wr.`app_id`=? AND wr.`channel_id`=? AND wa.`mch_id`=? AND wr.`status` = 1 AND "
      "a.`relation_id` = wr.`id` AND a.`wechat_appid` = wa.`wechat_app_id` AND a.`status` = 1 "
      "AND wa.`status` = 1",
      appID, channelID, mchID);
  if (err) return {{}, err};
  std::string id;
  if (auto scan_err = row.Scan(id)) return {{}, scan_err};
  return {std::move(id), errors::Error{}};
}

}  // namespace sharesrv::wxid
