#pragma once
// Share-data assembly: the payload of a share that the decision chose. It
// picks the content (the merchant's own first when the function point asks
// for them), the WeChat app id (not for mini games), the picture, card or
// region picture, a landing domain where one is needed, fills the text slots
// ({ts}, {province}, {city}, {area}, and {domain}, {app_id}, {channel_id},
// {wx_id} once a URL asked for a domain) and builds the landing URL.
//
//   auto [data, err] = share::GetShareData(control);
//   if (errors::Is(err, errs::NoShareContent)) ...
//
// Values put into a URL's path or query are percent-encoded (ordinary ids
// are unchanged), so a client's app id, channel id, tag or open id cannot
// add parameters to the link other players open; the landing domain is a
// host name and stays as it is. Every call reads the WeChat app id and, for
// six-digit regions, the region names afresh; content and domain selection
// keep their own shared state.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/share/controller.h"
#include "internal/share/slots.h"
#include "libs/errors/error.h"

namespace sharesrv::share {

// The share payload.
struct ShareData {
  int32_t Type = 0;        // type: 3 card, 4 app to mini program, else plain (1 picture)
  int32_t ShareID = 0;     // share_id: id of the chosen content
  std::string Title;       // title
  std::string Pic;         // pic
  std::string Text;        // text
  std::string Url;         // url: the link the share opens
  std::string QRCodeUrl;   // qr_code_url: never set
  int32_t IsSysShare = 0;  // is_sys_share
  std::string Icon;        // icon (plain contents)
  std::string WxID;        // wx_id: empty for mini games
  std::string Domain;      // domain: the landing domain
};

// The payload for a Control whose action is a share. Errors (each wrapping
// its catalogue value with the cause's text): errs::NoShareContent,
// errs::NoWxAPPID, errs::NoResolveImg, and the domain error wrapped with
// "get domain failed".
errors::Result<ShareData> GetShareData(const Control& c);

// Fills the slots of a text. A text without "{" or "}" comes back as it is,
// without any query. For a region above 100000 the shortened names of its
// province, city and area are read and set as the slots "province", "city"
// and "area" of `slots` (a null map means a fresh one).
std::string GetText(int32_t region, std::string_view text, SlotValues* slots);

}  // namespace sharesrv::share
