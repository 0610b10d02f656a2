/*
 * Derives text flags, ids and daily totals from plain arguments, with no shared state and no calls
 * among the functions, so they can be used in any order.
 */
#include "internal/share/stat_fields.h"

#include <fmt/format.h>

#include <limits>

#include "libs/utils/strconv.h"

namespace sharesrv::share {

// For 5 March 2024 the two forms are "2024-03-05" and "240305". The dashed one is matched as a
// prefix, so a time of day may follow it; the compact one must match whole.
std::string IsNewText(std::string_view regdate, time::TimePoint now) {
  std::tm tm = time::LocalTm(now);
  std::string dashed =
      fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string compact =
      fmt::format("{:02}{:02}{:02}", (tm.tm_year + 1900) % 100, tm.tm_mon + 1, tm.tm_mday);
  return regdate.starts_with(dashed) || regdate == compact ? "1" : "0";
}

std::string StatAppID(std::string_view appID, int64_t platform) {
  long id = libs::utils::Atoi(appID);
  // The largest long stays as it is, since adding 1 would overflow.
  if ((platform & 1) == 0 && id < std::numeric_limits<long>::max()) ++id;
  return libs::utils::Itoa(id);
}

std::string StatPlatformID(int64_t platform) {
  return (platform & 1) != 0 ? "11" : "12";
}

std::string BoughtText(std::string_view source) {
  return source.starts_with("buy-") ? "1" : "0";
}

int32_t ShareShowLimit(const limit::Limit& lim, std::string_view appType, int32_t fusc,
                       int32_t normal) {
  // A target of 0 or less counts as not set and leaves `normal` in force.
  if (lim.FissionUserShareCount > 0 && fusc >= lim.FissionUserShareCount) {
    return appType == "app" ? lim.AppShareShowLimit : lim.MiniGameShareShowLimit;
  }
  return normal;
}

TodayCounts CountsOf(const players::PlayerData& d) {
  return TodayCounts{
      .shared = d.TodayShareToTimeline + d.TodayShareToGroup + d.TodayShareToFriend,
      .shared_award = d.TodayAwardShares,
      .ad = d.TodayAppAD + d.TodayAD,
      .ad_award = d.TodayAwardAds,
  };
}

}  // namespace sharesrv::share
