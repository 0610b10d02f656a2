#pragma once
// Values shared by the statistics rows and replies of the service
// operations: the new-player test, the platform's app and platform ids, and
// the display limit of shares once the fission target is reached.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/limit/limit.h"
#include "internal/players/player_data.h"
#include "pkg/time/clock.h"

namespace sharesrv::share {

// "1" when `regdate` begins with the local date of `now` as YYYY-MM-DD, or
// is exactly its YYMMDD form; else "0".
std::string IsNewText(std::string_view regdate, time::TimePoint now);

// The platform's app id: the decimal value of `appID` (0 when not a number)
// for iOS (platform bit 1), that value plus 1 otherwise.
std::string StatAppID(std::string_view appID, int64_t platform);

// "11" (iOS) when `platform` has bit 1, else "12" (Android).
std::string StatPlatformID(int64_t platform);

// "1" when `source` names a bought install ("buy-..."), else "0".
std::string BoughtText(std::string_view source);

// The share display limit: `normal` until the player's fission share count
// reaches the merchant's target (when one is set), then the merchant's
// limit for mini games or, for app type "app", for apps.
int32_t ShareShowLimit(const limit::Limit& lim, std::string_view appType, int32_t fusc,
                       int32_t normal);

// The player's counters of today as the replies show them.
struct TodayCounts {
  int32_t shared = 0;        // timeline + group + friend shares
  int32_t shared_award = 0;  // award shares
  int32_t ad = 0;            // app ads + ads
  int32_t ad_award = 0;      // award ads
};
TodayCounts CountsOf(const players::PlayerData& d);

}  // namespace sharesrv::share
