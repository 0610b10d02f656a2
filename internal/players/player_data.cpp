#include "internal/players/player_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/json/quote.h"
#include "pkg/time/clock.h"

namespace sharesrv::players {
namespace {

using Json = nlohmann::ordered_json;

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

// Keys match exactly or, failing that, without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <typename Int>
errors::Error ReadInt(const Json& v, std::string_view key, Int& out) {
  if (v.is_null()) return {};  // null leaves a number as it was
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(u);
        return {};
      }
    } else {
      auto i = v.get<int64_t>();
      if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) {
        out = static_cast<Int>(i);
        return {};
      }
    }
  }
  return errors::Errorf("cannot unmarshal {} into the integer field \"{}\"", v.dump(), key);
}

time::Time ReadTime(const Json& v) {
  std::optional<time::Time> t;
  if (v.is_string()) t = time::Time::ParseLocal(v.get_ref<const std::string&>());
  return t ? *t : time::Time();
}

errors::Error ReadFuncStatus(const Json& v, FuncStatus& out) {
  out = FuncStatus{};
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Errorf("cannot unmarshal {} into FuncStatus", v.dump());
  for (const auto& [key, value] : v.items()) {
    std::string k = Lower(key);
    if (k == "v") {
      if (auto err = ReadInt(value, "v", out.Val)) return err;
    } else if (k == "lt") {
      if (auto err = ReadInt(value, "lt", out.LastTime)) return err;
    }
  }
  return {};
}

}  // namespace

std::string PlayerData::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  out += '{';
  for (const auto& [key, field] : kTimes) {
    fmt::format_to(std::back_inserter(out), "\"{}\":{},", key, (this->*field).MarshalJSON());
  }
  bool first = true;
  for (const auto& [key, field] : kCounts) {
    fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", first ? "" : ",", key, this->*field);
    first = false;
  }
  if (!FuncStatusMap.empty()) {
    out += ",\"fsm\":{";
    bool first_entry = true;
    for (const auto& [tag, status] : FuncStatusMap) {
      if (!first_entry) out += ',';
      first_entry = false;
      json::AppendQuoted(out, tag, /*escape_html=*/false);
      fmt::format_to(std::back_inserter(out), ":{{\"v\":{},\"lt\":{}}}", status.Val,
                     status.LastTime);
    }
    out += '}';
  }
  out += '}';
  return out;
}

errors::Error PlayerData::UnmarshalJSON(std::string_view doc) {
  Json j;
  try {
    j = Json::parse(doc.begin(), doc.end());
  } catch (const Json::exception& e) {
    return errors::Errorf("decode player data: {}", e.what());
  }
  if (j.is_null()) return {};
  if (!j.is_object()) return errors::Errorf("cannot unmarshal {} into PlayerData", j.type_name());

  for (const auto& [raw_key, value] : j.items()) {
    std::string key = Lower(raw_key);
    if (key == "fsm") {
      if (value.is_null()) {
        FuncStatusMap.clear();
        continue;
      }
      if (!value.is_object()) {
        return errors::Errorf("cannot unmarshal {} into the map field \"fsm\"", value.type_name());
      }
      for (const auto& [tag, entry] : value.items()) {
        FuncStatus status;
        if (auto err = ReadFuncStatus(entry, status)) return err;
        FuncStatusMap[tag] = status;
      }
      continue;
    }
    bool known = false;
    for (const auto& [k, field] : kTimes) {
      if (k == key) {
        this->*field = ReadTime(value);
        known = true;
        break;
      }
    }
    if (known) continue;
    for (const auto& [k, field] : kCounts) {
      if (k == key) {
        if (auto err = ReadInt(value, k, this->*field)) return err;
        break;
      }
    }
  }
  return {};
}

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
