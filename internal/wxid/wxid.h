#pragma once
// The WeChat app id a merchant has enabled for an app and channel, read from
// MySQL on every call (nothing is cached).
//
//   auto [wx, err] = wxid::GetWechatAppID(mch, app, channel);
//   if (errors::Is(err, db::ErrNoRows)) ...   // none enabled

#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::wxid {

// The first enabled id: the relation of app and channel, its access and the
// merchant's id all active. None gives the empty text and db::ErrNoRows.
errors::Result<std::string> GetWechatAppID(std::string_view mchID, std::string_view appID,
                                           std::string_view channelID);

}  // namespace sharesrv::wxid
