/*
 * Turns a PlayerData record into its stored JSON text and back, and clears the day's counters. Two
 * tables pair each short key with its member, and both writing and reading go through them, so a
 * new time or counter needs one row. Reading joins the tables into one key list and uses a key's
 * position there to choose how its value is decoded. The daily reset has a table of its own and
 * compares UpdateTime, so a stored document has to be read before it.
 */
#include "internal/players/player_data.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "pkg/json/quote.h"
#include "pkg/json/value.h"
#include "pkg/time/clock.h"

namespace sharesrv::players {
namespace {

struct TimeKey {
  std::string_view key;
  time::Time PlayerData::*field;
};
constexpr TimeKey kTimes[] = {
    {"up", &PlayerData::UpdateTime},
    {"adft", &PlayerData::ADFailTime},
    {"l_ft", &PlayerData::LastFissionTime},
    {"l_adt", &PlayerData::LastADTime},
};

struct CountKey {
  std::string_view key;
  int32_t PlayerData::*field;
};
constexpr CountKey kCounts[] = {
    {"fu", &PlayerData::FissionUsers},
    {"stt", &PlayerData::ShareToTimeline},
    {"d_stt", &PlayerData::ShareToTimelineDays},
    {"stg", &PlayerData::ShareToGroup},
    {"d_stg", &PlayerData::ShareToGroupDays},
    {"stf", &PlayerData::ShareToFriend},
    {"d_stf", &PlayerData::ShareToFriendDays},
    {"ad", &PlayerData::AD},
    {"app_ad", &PlayerData::AppAD},
    {"d_ad", &PlayerData::ADDays},
    {"d_app_ad", &PlayerData::AppADDays},
    {"src", &PlayerData::ShareRejectCount},
    {"t_stf", &PlayerData::TodayShareToFriend},
    {"t_stg", &PlayerData::TodayShareToGroup},
    {"t_stt", &PlayerData::TodayShareToTimeline},
    {"t_ad", &PlayerData::TodayAD},
    {"t_app_ad", &PlayerData::TodayAppAD},
    {"t_fu", &PlayerData::TodayFissionUsers},
    {"d_award_s", &PlayerData::TodayAwardShares},
    {"d_award_ad", &PlayerData::TodayAwardAds},
    {"fusc", &PlayerData::FissionUserShareCount},
};

// Counters zeroed when a new day starts.
constexpr int32_t PlayerData::*kDaily[] = {
    &PlayerData::ShareRejectCount,     &PlayerData::TodayAD,
    &PlayerData::TodayAppAD,           &PlayerData::TodayFissionUsers,
    &PlayerData::TodayAwardShares,     &PlayerData::TodayAwardAds,
    &PlayerData::TodayShareToFriend,   &PlayerData::TodayShareToGroup,
    &PlayerData::TodayShareToTimeline,
};

// Writes out only on success. The range is checked in 64 bits before the cast, so for int32_t the
// value 2147483648 is an error instead of wrapping to a negative count.
template <typename Int>
errors::Error ReadInt(const json::Value& v, std::string_view key, Int& out) {
  if (v.IsNull()) return {};  // null leaves a number as it was
  int64_t n = 0;
  if (v.kind == json::Value::Kind::kNumber && json::LiteralToInt64(v.text, n) &&
      n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max()) {
    out = static_cast<Int>(n);
    return {};
  }
  return errors::Errorf("cannot unmarshal {} into the integer field \"{}\"", v.Describe(), key);
}

// Has no error path: null, a number or a text that does not parse gives the zero time, which
// ResetDaily takes for another day when it lands in UpdateTime.
time::Time ReadTime(const json::Value& v) {
  std::optional<time::Time> t;
  if (v.kind == json::Value::Kind::kString) t = time::Time::ParseLocal(v.text);
  return t ? *t : time::Time();
}

// Keys match exactly or, failing that, without regard to ASCII case.
constexpr std::string_view kFuncStatusKeys[] = {"v", "lt"};

errors::Error ReadFuncStatus(const json::Value& v, FuncStatus& out) {
  // Starting from zeros makes an entry replace the old one whole: {"v":4} gives Val 4 and LastTime
  // 0.
  out = FuncStatus{};
  if (v.IsNull()) return {};
  if (v.kind != json::Value::Kind::kObject) {
    return errors::Errorf("cannot unmarshal {} into FuncStatus", v.Describe());
  }
  for (const auto& m : v.members) {
    // The case numbers are positions in kFuncStatusKeys, so the two must change together.
    switch (json::MatchKey(kFuncStatusKeys, m.key)) {
      case 0:
        if (auto err = ReadInt(m.value, "v", out.Val)) return err;
        break;
      case 1:
        if (auto err = ReadInt(m.value, "lt", out.LastTime)) return err;
        break;
      default:
        break;
    }
  }
  return {};
}

// Every key of the document: the times, the counters, then "fsm".
constexpr auto kDocKeys = [] {
  std::array<std::string_view, std::size(kTimes) + std::size(kCounts) + 1> keys{};
  size_t i = 0;
  for (const auto& t : kTimes) keys[i++] = t.key;
  for (const auto& c : kCounts) keys[i++] = c.key;
  keys[i] = "fsm";
  return keys;
}();

}  // namespace

std::string PlayerData::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  out += '{';
  for (const auto& [key, field] : kTimes) {
    // Each time brings its own trailing comma, which is valid only because a counter follows. The
    // value goes in as it is, so its MarshalJSON has to supply the quotes.
    out += fmt::format("\"{}\":{},", key, (this->*field).MarshalJSON());
  }
  bool first = true;
  for (const auto& [key, field] : kCounts) {
    out += fmt::format("{}\"{}\":{}", first ? "" : ",", key, this->*field);
    first = false;
  }
  if (!FuncStatusMap.empty()) {
    out += ",\"fsm\":{";
    bool first_entry = true;
    for (const auto& [tag, status] : FuncStatusMap) {
      if (!first_entry) out += ',';
      first_entry = false;
      json::AppendQuoted(out, tag, /*escape_html=*/false);
      // Doubled braces print as one: {3, 1709618829} becomes :{"v":3,"lt":1709618829}.
      out += fmt::format(":{{\"v\":{},\"lt\":{}}}", status.Val, status.LastTime);
    }
    out += '}';
  }
  out += '}';
  return out;
}

errors::Error PlayerData::UnmarshalJSON(std::string_view doc) {
  auto [j, parse_err] = json::Parse(doc);
  if (parse_err) return errors::Wrap(parse_err, "decode player data");
  if (j.IsNull()) return {};
  if (j.kind != json::Value::Kind::kObject) {
    return errors::Errorf("cannot unmarshal {} into PlayerData", j.Describe());
  }
  // The index of "fsm" in kDocKeys: 4 times + 21 counters = 25. The branches below hold only while
  // that list keeps times, counters and "fsm" in this order.
  constexpr int kFsm = static_cast<int>(std::size(kTimes) + std::size(kCounts));
  for (const auto& [key, value] : j.members) {
    int idx = json::MatchKey(kDocKeys, key);
    if (idx < 0) continue;  // unknown keys are ignored
    if (idx < static_cast<int>(std::size(kTimes))) {
      this->*kTimes[idx].field = ReadTime(value);
    } else if (idx < kFsm) {
      // For example, "t_ad" has index 19 in kDocKeys, and 19 - 4 = 15 is its row in kCounts.
      const auto& c = kCounts[idx - std::size(kTimes)];
      if (auto err = ReadInt(value, c.key, this->*c.field)) return err;
    } else if (value.IsNull()) {
      FuncStatusMap.clear();
    } else if (value.kind != json::Value::Kind::kObject) {
      return errors::Errorf("cannot unmarshal {} into the map field \"fsm\"", value.Describe());
    } else {
      for (const auto& [tag, entry] : value.members) {
        FuncStatus status;
        if (auto err = ReadFuncStatus(entry, status)) return err;
        // Entries merge by tag, so tags the document lacks stay in the map. The status is complete
        // by now, so a bad entry leaves no half-read value behind.
        FuncStatusMap[tag] = status;
      }
    }
  }
  return {};
}

// UpdateTime is compared but not moved: until it changes, another call on the new day zeroes the
// counters again, with whatever was counted in between. Only sameness of the day is tested, so a
// `now` on an earlier day resets too.
void PlayerData::ResetDaily(const time::Time& now) {
  if (!UpdateTime.IsZero() && time::SameLocalDay(now.ToTimePoint(), UpdateTime.ToTimePoint())) {
    return;
  }
  for (auto field : kDaily) this->*field = 0;
}

void LogValue(std::string& out, const PlayerData& d) {
  out += d.MarshalJSON();
}

}  // namespace sharesrv::players
