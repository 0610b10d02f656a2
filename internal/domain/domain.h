#pragma once
// A merchant's landing domains. The merchant's lists of domains per app,
// channel, region and pool (`used`) are read from MySQL on first use (one
// read at a time, published only once it succeeded, read again after a
// failure) and kept until its domain change event. A request finds its list through a fixed
// chain of fallback keys, and each list rotates so that one domain does not
// serve for ever: after a number of uses, after a day or after an hour.
//
//   auto [host, err] = domain::SelectDomain(mch, app, channel, 440305, used,
//                                           content.DomainType, content.DomainLoop);
//   if (errors::Is(err, errs::NoDomain)) ...
//
// Safe to call from many request threads at once; the domain watcher calls
// Reset concurrently with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::cache {
struct LoaderOptions;
}

namespace sharesrv::domain {

// One row of `domain`. A load fills URL, Region, AppID, ChannelID, Type and
// Used; Type is not used (the content gives the rotation type).
struct Domain {
  int32_t ID = 0;
  std::string MchID;
  std::string URL;
  int32_t Region = 0;
  std::string AppID;
  std::string ChannelID;
  int8_t Status = 0;
  int8_t Type = 0;
  int8_t Used = 0;
  int8_t IsWechat = 0;
};

// Rotation types: by use count, after more than a day, after more than an
// hour (every type other than Robin and Day rotates hourly).
inline constexpr int32_t Robin = 0;
inline constexpr int32_t Day = 1;
inline constexpr int32_t Hour = 2;

// Loop count of Robin when none above 0 is given.
inline constexpr int32_t defaultRobinTimes = 10000;

// The domain for a request, rotating the list it uses. `type` defaults to
// Robin, `loop` to defaultRobinTimes (also for 0 or less). Errors:
// errs::NoDomain when no list fits, or an error wrapping errs::NoDomain with
// the driver's text when the merchant's domains cannot be read.
errors::Result<std::string> SelectDomain(std::string_view mch, std::string_view app,
                                         std::string_view channel, int32_t region, int8_t used,
                                         std::optional<int32_t> type = {},
                                         std::optional<int32_t> loop = {});

// Change event: forgets the merchant's domains (and their rotation); the
// next selection reads them again. Other merchants stay.
void Reset(std::string_view mch);
// Forgets every merchant's domains: for a change channel that may have lost
// events.
void ResetAll();

// Time limit of a merchant's first load and back-off after a failed one
// (start-up and tests); see cache::LoaderOptions. Defaults: 5 s, 1 s
// doubling to 60 s.
void SetLoadOptions(const cache::LoaderOptions& opt);

}  // namespace sharesrv::domain
