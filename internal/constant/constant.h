#pragma once
// Action and platform values shared by the share/ad decision, the share-data
// assembly and the operations. An action value is a set of the action bits;
// a request's platform and a function point's platform mask are sets of the
// platform bits.

#include <cstdint>

namespace sharesrv::constant {

// Actions.
inline constexpr uint8_t ActionTypeNone = 0;
inline constexpr uint8_t ActionTypeShareToTimeline = 1;  // WeChat timeline
inline constexpr uint8_t ActionTypeShareToGroup = 2;     // WeChat group
inline constexpr uint8_t ActionTypeDisplayAD = 4;        // an advertisement
inline constexpr uint8_t ActionTypeShareToFriend = 8;    // WeChat friend
inline constexpr uint8_t ActionTypeMax = 255;            // largest action value

// Platform bits.
inline constexpr int32_t SystemPlatformIOS = 1;
inline constexpr int32_t SystemPlatformAndroid = 2;
inline constexpr int32_t SystemPlatformMiniGameIOS = 4;
inline constexpr int32_t SystemPlatformMiniGameAndroid = 8;
inline constexpr int32_t SystemPlatformAndroidAll = 10;  // both Android bits

// Platform ids of statistics rows. PlatformIOS is also compared with a
// request's whole platform value when a system share is reported.
inline constexpr int32_t PlatformIOS = 11;
inline constexpr int32_t PlatformAndroid = 12;

// Base percentage of choosing the ad when the ad and a share are both open.
inline constexpr int32_t ProbNormalToAD = 50;

}  // namespace sharesrv::constant
