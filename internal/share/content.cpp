#include "internal/share/content.h"

#include <fmt/format.h>

#include "internal/constant/regions.h"
#include "internal/content/content.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/regions/regions.h"
#include "internal/utils/urlescape.h"
#include "internal/wxid/wxid.h"
#include "libs/utils/strconv.h"
#include "pkg/time/clock.h"
#include "pkg/time/time.h"

namespace sharesrv::share {
namespace {

constexpr std::string_view kAppTypeMiniGame = "minigame";

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

// The name without the first suffix whose removal (every occurrence,
// anywhere in the name) changes it; the whole name when none does.
std::string Shorten(const std::string& name, std::string_view level) {
  for (auto suffix : constant::RegionSuffixes(level)) {
    std::string cut = ReplaceAll(name, suffix, "");
    if (cut != name) return cut;
  }
  return name;
}

// Sets "province", "city" and "area" from the names of a six-digit region;
// a name that cannot be read is empty.
void SetRegionSlots(int32_t region, SlotValues& slots) {
  const std::string province = regions::GetProvinceName(region / 10000 * 10000).first;
  const std::string city = Shorten(regions::GetCityName(region / 100 * 100).first, "city");
  const std::string area = regions::GetAreaName(region).first;
  slots["province"] = Shorten(province, "province");
  slots["city"] = city;
  slots["area"] = area == "市辖区" ? city : Shorten(area, "area");
}

// The map with every value but the host name percent-encoded, for filling a
// URL's path and query.
SlotValues ForURL(const SlotValues& slots) {
  SlotValues out;
  for (const auto& [key, value] : slots) {
    const auto* text = std::get_if<std::string>(&value);
    if (text != nullptr && key != "domain") {
      out.emplace(key, utils::EscapeURLComponent(*text));
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

std::string Fill(int32_t region, std::string_view text, SlotValues& slots, bool url) {
  if (text.find('{') == std::string_view::npos || text.find('}') == std::string_view::npos) {
    return std::string(text);
  }
  if (region > 100000) SetRegionSlots(region, slots);
  return url ? ParseSlot(ForURL(slots), text) : ParseSlot(slots, text);
}

// The region a text's region slots speak of: the city for "{city}", else
// the province for "{province}", else the region itself.
int32_t TextRegion(std::string_view text, int32_t region) {
  if (text.find("{city}") != std::string_view::npos) return region / 100 * 100;
  if (text.find("{province}") != std::string_view::npos) return region / 10000 * 10000;
  return region;
}

// Every "*" of a picture address replaced by the decimal region.
std::string StarToRegion(std::string_view s, int32_t region) {
  return ReplaceAll(s, "*", std::to_string(region));
}

errors::Result<content::Content> ChooseContent(const Control& c) {
  if (c.funCfg->ShareSelf) {
    if (auto own =
            content::SelectSelfContent(c.mchID, c.AppID, c.ChannelID, c.Region, c.GameRound)) {
      return {std::move(*own), errors::Error{}};
    }
  }
  auto [found, err] =
      content::SelectContent(c.mchID, c.AppID, c.ChannelID, c.funcTag, c.Region, c.GameRound);
  if (!err) return {std::move(found), errors::Error{}};
  if (c.ChannelID.empty()) return {{}, errors::Wrap(errs::NoShareContent, err.Text())};
  auto [again, err2] =
      content::SelectContent(c.mchID, c.AppID, "", c.funcTag, c.Region, c.GameRound);
  if (err2) return {{}, errors::Wrap(errs::NoShareContent, err2.Text())};
  return {std::move(again), errors::Error{}};
}

// "http://dl2.<domain>/landing/redirect/<app>/<channel>?from_...": the link
// a share opens when its content names no URL of its own.
std::string LandingURL(const Control& c, const ShareData& d, std::string_view scheme) {
  auto e = [](std::string_view v) { return utils::EscapeURLComponent(v); };
  // The app id plus one, wrapping like the platform's integers do.
  const long app_id =
      static_cast<long>(static_cast<unsigned long>(libs::utils::Atoi(c.AppID)) + 1UL);
  return fmt::format(
      "{}://dl2.{}/landing/redirect/{}/{}?from_product_id={}&from_channel_id={}&from_wx_id={}"
      "&from_region={}&from_share_id={}&from_time={}&from_domain={}&from_app_id={}&from_tag={}"
      "&from_userid={}",
      scheme, d.Domain, e(c.AppID), e(c.ChannelID), e(c.AppID), e(c.ChannelID), e(d.WxID), c.Region,
      d.ShareID, time::UnixSeconds(time::Now()), e(d.Domain), app_id, e(c.funcTag),
      e(c.player.OpenID));
}

}  // namespace

std::string GetText(int32_t region, std::string_view text, SlotValues* slots) {
  SlotValues fresh;
  return Fill(region, text, slots != nullptr ? *slots : fresh, false);
}

errors::Result<ShareData> GetShareData(const Control& c) {
  auto chosen = ChooseContent(c);
  if (chosen.second) return {{}, chosen.second};
  const content::Content& ct = chosen.first;

  ShareData d;
  d.Type = ct.Type;
  d.ShareID = ct.ID;
  d.Title = d.Text = ct.Text;
  d.Pic = ct.Pic;
  d.Url = ct.URL;
  d.IsSysShare = ct.IsSystemShare;

  if (c.appType != kAppTypeMiniGame) {
    auto [wx, err] = wxid::GetWechatAppID(c.mchID, c.AppID, c.ChannelID);
    if (err) return {{}, errors::Wrap(errs::NoWxAPPID, err.Text())};
    d.WxID = std::move(wx);
  }

  SlotValues slots;
  slots["ts"] = time::Time::Now().String();

  auto select_domain = [&]() -> errors::Error {
    auto [host, err] = domain::SelectDomain(c.mchID, c.AppID, c.ChannelID, c.Region, c.funCfg->Used,
                                            ct.DomainType, ct.DomainLoop);
    if (err) return errors::Wrap(err, "get domain failed");
    d.Domain = std::move(host);
    return {};
  };
  // A URL that asks for the domain gets one, and the slots that go with it.
  auto fill_url = [&](int32_t region) -> errors::Error {
    if (d.Url.find("{domain}") == std::string::npos) return {};
    if (auto err = select_domain()) return err;
    slots["domain"] = d.Domain;
    slots["app_id"] = c.AppID;
    slots["channel_id"] = c.ChannelID;
    slots["wx_id"] = d.WxID;
    d.Url = Fill(region, d.Url, slots, true);
    return {};
  };

  if (ct.Type == 3) {  // card
    d.Pic = ct.CardPic;
    d.Title = d.Text = GetText(c.Region, ct.CardText, &slots);
  } else if (ct.Type == 4) {  // app to mini program
    d.Pic = ct.AppSharePic;
    d.Title = d.Text = GetText(c.Region, ct.AppShareText, &slots);
    d.Url = ct.AppShareURL;
    if (auto err = fill_url(0)) return {{}, err};
  } else if (ct.PicType == 2) {  // region picture
    auto [pic, err] = content::GetContentRegionPic(ct.ID, c.Region, c.AppID, c.ChannelID);
    if (err) return {{}, errors::Wrap(errs::NoResolveImg, err.Text())};
    d.Pic = pic.URL;
    if (!pic.Domain.empty()) {
      d.Domain = pic.Domain;
    } else if (auto derr = select_domain()) {
      return {{}, derr};
    }
    d.Url = pic.QRCodeURL;
  } else {
    const int32_t r = TextRegion(ct.Text, c.Region);
    d.Icon = StarToRegion(!ct.Icon.empty() ? ct.Icon : ct.Pic, r);
    if (!ct.Text.empty()) {
      d.Text = GetText(r, ct.Text, &slots);
      if (auto err = select_domain()) return {{}, err};
    }
    if (auto err = fill_url(c.Region)) return {{}, err};
  }

  if (d.Url.empty() || d.Url == "http" || d.Url == "https") {
    d.Url = LandingURL(c, d, d.Url.empty() ? "http" : d.Url);
  }

  if (!d.Text.empty()) {
    d.Title = d.Text = GetText(TextRegion(d.Title, c.Region), d.Text, &slots);
  }
  return {std::move(d), errors::Error{}};
}

}  // namespace sharesrv::share
