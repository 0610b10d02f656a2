#include "pkg/time/time.h"

#include <ctime>
#include <limits>

namespace sharesrv::time {
namespace {

using std::chrono::seconds;

// The host zone's offset east of UTC at the Unix second `secs`.
int64_t LocalOffset(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `width` digits at `pos`.
bool Fixed(std::string_view s, size_t& pos, int width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

// Reads one or two digits (the hour may come unpadded).
bool OneOrTwo(std::string_view s, size_t& pos, int& out) {
  if (pos >= s.size() || !IsDigit(s[pos])) return false;
  if (pos + 1 < s.size() && IsDigit(s[pos + 1])) return Fixed(s, pos, 2, out);
  out = s[pos++] - '0';
  return true;
}

bool Literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

Time Time::FromUnix(int64_t secs, int64_t nsec) {
  // Carry whole seconds out of the nanoseconds, keeping 0 <= nsec < 1e9.
  secs += nsec / 1'000'000'000;
  nsec %= 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --secs;
  }
  Time t;
  t.sec_ = secs;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.local_ = true;
  return t;
}

Time Time::FromTimePoint(TimePoint tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::InZone(TimePoint tp, std::chrono::seconds utc_offset) {
  Time t = FromTimePoint(tp);
  t.local_ = false;
  t.offset_ = static_cast<int32_t>(utc_offset.count());
  return t;
}

Time Time::Now() {
  return FromTimePoint(time::Now());
}

std::optional<Time> Time::ParseLocal(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, min, sec;
  if (!Fixed(s, pos, 4, year) || !Literal(s, pos, '-') || !Fixed(s, pos, 2, month) ||
      !Literal(s, pos, '-') || !Fixed(s, pos, 2, day) || !Literal(s, pos, ' ') ||
      !OneOrTwo(s, pos, hour) || !Literal(s, pos, ':') || !Fixed(s, pos, 2, min) ||
      !Literal(s, pos, ':') || !Fixed(s, pos, 2, sec)) {
    return std::nullopt;
  }
  int64_t nsec = 0;
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && IsDigit(s[pos + 1])) {
    ++pos;
    // Digits past the ninth are read but carry no weight.
    int64_t scale = 100'000'000;
    for (; pos < s.size() && IsDigit(s[pos]); ++pos) {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
    }
  }
  if (pos != s.size()) return std::nullopt;
  if (hour > 23 || min > 59 || sec > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;

  // Wall-clock seconds as if the fields were UTC, then shifted by the local
  // offset in force at that instant; near a transition the offset is looked
  // up again at the shifted instant.
  int64_t wall =
      std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + min * 60 + sec;
  int64_t offset = LocalOffset(wall);
  if (offset != 0) {
    int64_t utc = wall - offset;
    if (int64_t again = LocalOffset(utc); again != offset) offset = again;
    wall -= offset;
  }
  return FromUnix(wall, nsec);
}

TimePoint Time::ToTimePoint() const {
  using std::chrono::nanoseconds;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec_ < -kMaxSec) return TimePoint::min();
  if (sec_ > kMaxSec) return TimePoint::max();
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

std::string Time::String() const {
  if (IsZero()) return {};
  std::tm tm{};
  if (local_) {
    std::time_t t = static_cast<std::time_t>(sec_);
    localtime_r(&t, &tm);
  } else {
    std::time_t t = static_cast<std::time_t>(sec_ + offset_);
    gmtime_r(&t, &tm);
  }
  std::string out;
  out.reserve(19);
  long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    out += std::to_string(year);
  } else {
    Append2(out, static_cast<int>(year / 100));
    Append2(out, static_cast<int>(year % 100));
  }
  out += '-';
  Append2(out, tm.tm_mon + 1);
  out += '-';
  Append2(out, tm.tm_mday);
  out += ' ';
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  return out;
}

std::string Time::MarshalJSON() const {
  return '"' + String() + '"';
}

void Time::UnmarshalJSON(std::string_view data) {
  // Both quotes must be there and distinct: a lone '"' is no quoted text.
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
    data = data.substr(1, data.size() - 2);
  }
  auto parsed = ParseLocal(data);
  *this = parsed ? *parsed : Time();
}

void LogValue(std::string& out, const Time& t) {
  out += t.MarshalJSON();
}

}  // namespace sharesrv::time
