#pragma once
// The process clock. Everything that asks "what time is it" or "is this the
// same day" goes through here, so tests can pin the time.

#include <chrono>
#include <ctime>
#include <functional>

namespace sharesrv::time {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The current time (the real clock unless a test replaced it).
TimePoint Now();

// Replaces the clock for tests; an empty function restores the real clock.
void SetNowForTest(std::function<TimePoint()> now);

// The host's local calendar fields of `t` (thread-safe localtime).
std::tm LocalTm(TimePoint t);

// Whether two instants fall on the same local calendar day.
bool SameLocalDay(TimePoint a, TimePoint b);

// Unix seconds and back.
int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);

}  // namespace sharesrv::time
