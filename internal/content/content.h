#pragma once
// A merchant's share contents and their selection. Contents are related to a
// function tag, an app, a channel and a region by relation rows, each with a
// weight and a game-round rule. The contents of one merchant and tag are
// read from MySQL on first use, kept without expiry until a content change
// event, and one content per request is picked by weighted round-robin over
// the candidates of the request's region and its coarser regions.
//
//   auto [c, err] = content::SelectContent(mch, app, channel, tag, 440305, round);
//   if (err == errs::NoShareContent) ...   // nothing qualifies
//
// Every function is safe to call from many request threads at once; the
// change-event watchers call the resets concurrently with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/weighter.h"
#include "libs/errors/error.h"
#include "pkg/time/time.h"

namespace sharesrv::cache {
struct LoaderOptions;
}

namespace sharesrv::content {

// One share content joined with one of its relations: a content related by
// several relations is filed once per relation, each copy carrying that
// relation's region, app, channel, game-round rule and weight.
struct Content : utils::Weighter {
  int32_t ID = 0;                       // id: share id of the payload, key of region pictures
  std::string Title;                    // title
  std::string MchID;                    // the merchant of the load
  std::string Text;                     // text: title and text of the payload
  std::string Icon;                     // icon
  std::string Pic;                      // pic: picture, icon fallback
  std::string URL;                      // url: landing-URL template
  int32_t Region = 0;                   // relation region the copy is filed under
  int32_t Status = 0;                   // status (only 1 is read)
  time::Time CTime;                     // ctime
  int32_t Type = 0;                     // type: 3 card, 4 app-to-mini-program share, else plain
  std::string PicText;                  // pic_text
  int32_t EditPic = 0;                  // edit_pic
  int32_t IsSystemShare = 0;            // is_system_share
  int32_t IsRand = 0;                   // is_rand
  time::Time UTime;                     // utime
  int32_t PicType = 0;                  // pic_type: 2 means a region picture
  std::string ResolvePic;               // resolve_pic
  std::string ResolveLogo;              // resolve_logo
  std::string ResolveLogoCoordinate;    // resolve_logo_coordinate
  std::string ResolveQRCodeLogo;        // resolve_qrcode_logo
  std::string ResolveQRCodeCoordinate;  // resolve_qrcode_coordinate
  std::string ResolveTextCoordinate;    // resolve_text_coordinate
  std::string ResolveTextContent;       // resolve_text_content
  int32_t ResolveTextSize = 0;          // resolve_text_size
  std::string ResolveTextColor;         // resolve_text_color
  int32_t TextType = 0;                 // text_type
  std::string AppID;                    // relation app_id
  std::string ChannelID;                // relation channel_id
  int32_t DomainLoop = 0;               // domain_loop: loop count of domain rotation
  int32_t DomainType = 0;               // domain_type: rotation type
  std::string CardPic;                  // card_pic
  std::string CardText;                 // card_text
  std::string AppShareTitle;            // appshare_title
  std::string AppShareText;             // appshare_text
  std::string AppSharePic;              // appshare_pic
  std::string AppShareURL;              // appshare_url
  int32_t RelType = 0;                  // relation rel_type: game-round rule
  int32_t Weight_ = 0;                  // access weight: round-robin weight
  int32_t AppType = 0;                  // app_type, never set

  int64_t Weight() const override { return Weight_; }
};

// One row of share_content_region_pic.
struct RegionPic {
  int ID = 0;
  int32_t Region = 0;
  std::string ChannelID;
  std::string AppID;
  int32_t ShareContentID = 0;  // the content id the pictures were read for
  std::string QRCodeURL;
  std::string URL;
  std::string Domain;
};

// One row of special_channel.
struct SpecialChannel {
  int32_t ID = 0;
  std::string ChannelID;
  int32_t RelType = 0;
};

// No region picture fits, or the content has none.
inline constexpr errors::Node kRecordNotFoundNode{"record not found"};
inline constinit const errors::Error ErrRecordNotFound{&kRecordNotFoundNode};

// A content of the merchant's tag for the app, channel and region. Tries the
// request's app and channel, then the empty app (same channel), then the
// empty channel (same app). A game round, when given, applies each
// relation's rule. Errors: the bare errs::NoShareContent when nothing
// qualifies, else an error wrapping errs::System (a failed load).
errors::Result<Content> SelectContent(std::string_view mch, std::string_view app,
                                      std::string_view channel, std::string_view tag,
                                      int32_t region, std::optional<int32_t> round = {});

// A content of the merchant's own contents (relations with the empty tag),
// unless the channel's special-channel rule refuses the round. Nothing when
// none fits; errors are dropped.
std::optional<Content> SelectSelfContent(std::string_view mch, std::string_view app,
                                         std::string_view channel, int32_t region,
                                         std::optional<int32_t> round = {});

// The region picture of a content for the coarser levels of the region, the
// app and the channel (then the empty channel), read afresh on every call.
// ErrRecordNotFound when none fits.
errors::Result<RegionPic> GetContentRegionPic(int32_t content_id, int32_t region,
                                              std::string_view app, std::string_view channel);

// The merchant's special channels, of one channel when `channel` is not
// empty, read afresh.
errors::Result<std::vector<SpecialChannel>> SpecialChannelList(std::string_view mch,
                                                               std::string_view channel);

// Change events. With `all`, every tag of the merchant is forgotten, else
// only `tag`; the merchant's other tags, other merchants and the
// round-robin states stay. The next selection reads again.
void ResetContentCache(std::string_view mch, std::string_view tag, bool all);
// Forgets the merchant's special channels.
void ResetSpecialChannelCache(std::string_view mch);
// Forgets the contents, or the special channels, of every merchant: for a
// change channel that may have lost events. Round-robin states stay.
void ResetAllContents();
void ResetAllSpecialChannels();

// Time limit of a first load and back-off after a failed one (start-up and
// tests); see cache::LoaderOptions. Defaults: 5 s, 1 s doubling to 60 s.
void SetLoadOptions(const cache::LoaderOptions& opt);

}  // namespace sharesrv::content
