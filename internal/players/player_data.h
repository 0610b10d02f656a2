#pragma once
// The counters of one player, stored as a JSON document in the `data` column
// of `players`. Keys and their order are the stored format: changing them
// loses every player's counters.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/time/time.h"

namespace sharesrv::players {

// Uses of one function point today. Its count has its own day: it is zeroed
// when LastTime is not today, apart from the daily reset of PlayerData.
struct FuncStatus {
  int32_t Val = 0;       // "v"
  int64_t LastTime = 0;  // "lt", Unix seconds of the last counted use or reset

  friend bool operator==(const FuncStatus&, const FuncStatus&) = default;
};

struct PlayerData {
  time::Time UpdateTime;              // "up": last save; drives the daily reset
  time::Time ADFailTime;              // "adft"
  time::Time LastFissionTime;         // "l_ft"
  time::Time LastADTime;              // "l_adt"
  int32_t FissionUsers = 0;           // "fu"
  int32_t ShareToTimeline = 0;        // "stt"
  int32_t ShareToTimelineDays = 0;    // "d_stt"
  int32_t ShareToGroup = 0;           // "stg"
  int32_t ShareToGroupDays = 0;       // "d_stg"
  int32_t ShareToFriend = 0;          // "stf"
  int32_t ShareToFriendDays = 0;      // "d_stf"
  int32_t AD = 0;                     // "ad"
  int32_t AppAD = 0;                  // "app_ad"
  int32_t ADDays = 0;                 // "d_ad"
  int32_t AppADDays = 0;              // "d_app_ad"
  int32_t ShareRejectCount = 0;       // "src"
  int32_t TodayShareToFriend = 0;     // "t_stf"
  int32_t TodayShareToGroup = 0;      // "t_stg"
  int32_t TodayShareToTimeline = 0;   // "t_stt"
  int32_t TodayAD = 0;                // "t_ad"
  int32_t TodayAppAD = 0;             // "t_app_ad"
  int32_t TodayFissionUsers = 0;      // "t_fu"
  int32_t TodayAwardShares = 0;       // "d_award_s"
  int32_t TodayAwardAds = 0;          // "d_award_ad"
  int32_t FissionUserShareCount = 0;  // "fusc": not reset daily
  // "fsm": function tag (without the "m-" of mini games) to its uses;
  // left out of the document when empty.
  std::map<std::string, FuncStatus> FuncStatusMap;

  friend bool operator==(const PlayerData&, const PlayerData&) = default;

  // The document: keys in field order, no HTML escaping.
  std::string MarshalJSON() const;
  // Reads a document into this record: keys it lacks keep their values,
  // unknown keys are ignored, a time that does not read is the zero time.
  // A value of the wrong kind is an error; what was read before it stays.
  errors::Error UnmarshalJSON(std::string_view doc);

  // Zeroes today's counters and the reject count when `now` is on another
  // local day than UpdateTime (the zero time always is). Lifetime and day
  // counts, FissionUserShareCount, the times and FuncStatusMap are kept.
  void ResetDaily(const time::Time& now);
};

// Logs as the document.
void LogValue(std::string& out, const PlayerData& d);

}  // namespace sharesrv::players
