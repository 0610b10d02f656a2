#pragma once
// The suffixes cut off region names before they fill text slots, per level,
// in the order they are tried (the repeated entries are part of the table).

#include <array>
#include <span>
#include <string_view>

namespace sharesrv::constant {

inline constexpr std::string_view kProvinceSuffixes[] = {
    "维吾尔自治区", "回族自治区", "壮族自治区", "维吾尔自治区", "特别行政区", "自治区", "省", "市",
};
inline constexpr std::string_view kCitySuffixes[] = {
    "市", "朝鲜族自治州", "朝鲜族自治州", "自治区", "省直辖县级行政区划", "省直辖县级行政区",
};
inline constexpr std::string_view kAreaSuffixes[] = {
    "满族自治县", "朝鲜族自治县", "尔罗斯蒙古自治县", "县", "区", "乡", "市", "镇",
};

struct RegionLevel {
  std::string_view name;  // "province", "city" or "area"
  std::span<const std::string_view> suffixes;
};

inline constexpr std::array<RegionLevel, 3> Regions = {{
    {"province", kProvinceSuffixes},
    {"city", kCitySuffixes},
    {"area", kAreaSuffixes},
}};

// The suffixes of a level; empty for an unknown level.
constexpr std::span<const std::string_view> RegionSuffixes(std::string_view level) {
  for (const auto& l : Regions) {
    if (l.name == level) return l.suffixes;
  }
  return {};
}

}  // namespace sharesrv::constant
