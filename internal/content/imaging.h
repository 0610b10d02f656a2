#pragma once
// Settings of the image composition of share pictures. The composition
// itself is gone; the names stay for the content columns that still carry
// its settings (the resolve_* fields of Content).

#include <string_view>
#include <utility>

#include "libs/errors/error.h"

namespace sharesrv::content {

// Font files by the font names the settings use (a constant table, so
// nothing runs at start).
inline constexpr std::pair<std::string_view, std::string_view> fonts[] = {
    {"arial", "font/arialunicode.ttf"}, {"microsoft yahei", "font/msyh.ttc"},
    {"微软雅黑", "font/msyh.ttc"},      {"黑体", "font/simhei.ttf"},
    {"simhei", "font/simhei.ttf"},      {"宋体", "font/simsun.ttc"},
    {"simsun", "font/simsun.ttc"},      {"楷体", "font/simkai.ttf"},
    {"simkai", "font/simkai.ttf"},      {"times new roman", "font/times.ttf"},
};

inline constexpr errors::Node kNoBackImageNode{"no background image"};
inline constinit const errors::Error errNoBackImage{&kNoBackImageNode};

// Dots per inch of composed pictures.
inline constexpr int defaultDPD = 96;

}  // namespace sharesrv::content
