#pragma once
// Time: an instant together with the zone it is shown in. Its text and JSON
// form is "YYYY-MM-DD HH:MM:SS" in that zone, and empty for the zero time.
// Values made from the clock or read back from text are in the host's local
// zone. The zero value is the zero time (0001-01-01 00:00:00 UTC), which
// lies outside the clock's range, so instants are kept as Unix seconds and
// nanoseconds rather than as a TimePoint.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/time/clock.h"

namespace sharesrv::time {

class Time {
 public:
  // The zero time.
  constexpr Time() = default;

  // The instant shown in the host's local zone.
  static Time FromTimePoint(TimePoint tp);
  static Time FromUnix(int64_t secs, int64_t nsec = 0);
  // The instant shown at a fixed offset east of UTC.
  static Time InZone(TimePoint tp, std::chrono::seconds utc_offset);
  // The clock's current time, local.
  static Time Now();

  // Reads "YYYY-MM-DD HH:MM:SS" (a fraction of a second may follow the
  // seconds, after '.' or ',') as a local time; nothing when it does not read.
  static std::optional<Time> ParseLocal(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The instant; saturates at the clock's limits outside its range (the zero
  // time gives TimePoint::min()).
  TimePoint ToTimePoint() const;
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  bool IsLocal() const { return local_; }

  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and same zone.
  friend bool operator==(const Time&, const Time&) = default;

  // "YYYY-MM-DD HH:MM:SS" in the time's own zone; empty for the zero time.
  std::string String() const;
  // The quoted String ("" for the zero time). Never fails.
  std::string MarshalJSON() const;
  // Drops one surrounding pair of double quotes and reads the rest with
  // ParseLocal; anything that does not read (null, "", other text) gives the
  // zero time. Never fails.
  void UnmarshalJSON(std::string_view data);

 private:
  // Unix seconds of 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC when not local
  bool local_ = false;
};

// Logs as its JSON form.
void LogValue(std::string& out, const Time& t);

}  // namespace sharesrv::time
