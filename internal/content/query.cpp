/*
 * Reads contents, special channels and region pictures from MySQL with bound parameters and turns
 * the rows into structs. Columns are matched to fields by position, so a SELECT list and its Scan
 * call must change together. The cache loaders call getMchContents and readSpecialChannels with
 * their own deadline, while region pictures are read anew on each call. The first two give up on
 * the first row that does not scan, so no partial list gets cached.
 */
#include "internal/content/query.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/errs/errs.h"
#include "pkg/db/db.h"

namespace sharesrv::content::detail {
namespace {

// The placeholders take merchant, tag, merchant. The outer `mch_id` and `status` carry no prefix
// and resolve to share_content because the subquery exposes neither name; adding one to its SELECT
// list would make it ambiguous.
constexpr std::string_view kContentSQL =
    "SELECT c.`id`, c.`title` ,c.`text`,c.`icon`,c.`pic` ,c.`url` ,c.`status`, c.`ctime` "
    ",c.`type`, c.`pic_text`,c.`edit_pic`,c.`is_system_share` ,c.`is_rand` ,c.`utime` "
    ",c.`pic_type`,c.`resolve_pic` ,c.`resolve_logo`,c.`resolve_logo_coordinate` "
    ",c.`resolve_qrcode_logo` ,c.`resolve_qrcode_coordinate` ,c.`resolve_text_coordinate` "
    ",c.`resolve_text_content`,c.`resolve_text_size` ,c.`resolve_text_color`,c.`text_type` "
    ",c.`domain_loop` ,c.`domain_type` ,c.`card_pic`,c.`card_text` "
    ",c.`appshare_title`,c.`appshare_text` ,c.`appshare_pic`,c.`appshare_url`,ar.`region`,"
    "ar.`app_id`,ar.`channel_id`,ar.`rel_type`,ar.`weight` FROM share_content AS c, (SELECT "
    "a.`content_id`,a.`weight`, r.`app_id`,r.`channel_id`,r.`region`,r.`rel_type` FROM "
    "share_access a INNER JOIN share_relation r ON a.`relation_id` = r.`id` WHERE r.`mch_id`=? "
    "AND r.`tag`=? AND r.`status`=1) AS ar WHERE c.`id`=ar.`content_id` AND `mch_id`=? AND "
    "`status`=1";

constexpr std::string_view kRegionPicSQL =
    "SELECT `id`, `region`,`channel_id`,`app_id`,`qrcode_url`,`url`,`domain` FROM "
    "share_content_region_pic WHERE `share_content_id`=?";

// Date and time columns arrive as instants (UTC) on a pool that parses
// times, as text otherwise; both become a Time shown in the local zone.
time::Time ReadTime(const db::Row& row, size_t i) {
  if (auto t = row.Time(i)) {
    const auto us = t->time_since_epoch().count();
    // Division truncates toward zero, so an instant before 1970 with a fraction needs one second
    // less to keep micros within 0 to 999999: -1 us gives secs -1 and micros 999999, while
    // -1000000 us gives -1 and 0.
    const int64_t secs = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
    const int64_t micros = us - secs * 1000000;
    return time::Time::FromUnix(secs, micros * 1000);
  }
  // A NULL or unparsable value ends as a default Time, not as an error.
  return time::Time::ParseLocal(row.Text(i).value_or("")).value_or(time::Time());
}

errors::Error ScanContent(const db::Row& row, Content& c) {
  std::string ctime, utime;  // checked here, converted below
  // The two strings hold the places of the time columns, so the fields after them stay aligned.
  auto err = row.Scan(c.ID, c.Title, c.Text, c.Icon, c.Pic, c.URL, c.Status, ctime, c.Type,
                      c.PicText, c.EditPic, c.IsSystemShare, c.IsRand, utime, c.PicType,
                      c.ResolvePic, c.ResolveLogo, c.ResolveLogoCoordinate, c.ResolveQRCodeLogo,
                      c.ResolveQRCodeCoordinate, c.ResolveTextCoordinate, c.ResolveTextContent,
                      c.ResolveTextSize, c.ResolveTextColor, c.TextType, c.DomainLoop, c.DomainType,
                      c.CardPic, c.CardText, c.AppShareTitle, c.AppShareText, c.AppSharePic,
                      c.AppShareURL, c.Region, c.AppID, c.ChannelID, c.RelType, c.Weight_);
  if (err) return err;
  // 7 and 13 are the zero-based positions of `ctime` and `utime` in kContentSQL; a column inserted
  // before them shifts both.
  c.CTime = ReadTime(row, 7);
  c.UTime = ReadTime(row, 13);
  return {};
}

}  // namespace

errors::Result<ContentList> getMchContents(std::string_view mch, std::string_view tag,
                                           db::Deadline deadline) {
  auto [rows, err] = db::Engine()->Query(deadline, kContentSQL, mch, tag, mch);
  if (err) return {{}, errors::Wrap(errs::NoShareContent, err.Text())};
  ContentList out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto c = std::make_shared<Content>();
    if (auto scan_err = ScanContent(row, *c)) {
      return {{}, errors::Wrap(errs::NoShareContent, scan_err.Text())};
    }
    // The merchant is not among the selected columns; the query has already fixed it to this
    // value.
    c->MchID = std::string(mch);
    out.push_back(std::move(c));
  }
  return {std::move(out), errors::Error{}};
}

errors::Result<std::vector<SpecialChannel>> readSpecialChannels(std::string_view mch,
                                                                std::string_view channel,
                                                                db::Deadline deadline) {
  std::string sql = "select id,channel_id,rel_type from special_channel where mch_id=?  ";
  errors::Result<db::Rows> rows;
  if (channel.empty()) {
    rows = db::Engine()->Query(deadline, sql, mch);
  } else {
    // Only fixed text is appended; the channel itself is bound as the second parameter.
    sql += " and channel_id=?";
    rows = db::Engine()->Query(deadline, sql, mch, channel);
  }
  auto fail = [](const errors::Error& err) -> errors::Result<std::vector<SpecialChannel>> {
    fmt::print("{}\n", err.Text());
    // Flushed at once, so the line does not wait in a buffer when output is redirected.
    std::fflush(stdout);
    return {{}, err};
  };
  if (rows.second) return fail(rows.second);
  std::vector<SpecialChannel> out;
  out.reserve(rows.first.size());
  for (const auto& row : rows.first) {
    SpecialChannel sc;
    if (auto err = row.Scan(sc.ID, sc.ChannelID, sc.RelType)) return fail(err);
    out.push_back(std::move(sc));
  }
  return {std::move(out), errors::Error{}};
}

// Keeps row order, since GetContentRegionPic takes the first match. If no row scans, the result is
// an empty list without an error, which that caller reports as ErrRecordNotFound.
errors::Result<std::vector<RegionPic>> getContentRegionPics(int32_t content_id) {
  auto [rows, err] = db::Engine()->Query(kQueryTimeout, kRegionPicSQL, content_id);
  if (err) return {{}, err};
  std::vector<RegionPic> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    RegionPic p;
    if (row.Scan(p.ID, p.Region, p.ChannelID, p.AppID, p.QRCodeURL, p.URL, p.Domain)) continue;
    p.ShareContentID = content_id;
    out.push_back(std::move(p));
  }
  return {std::move(out), errors::Error{}};
}

}  // namespace sharesrv::content::detail
