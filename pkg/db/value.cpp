/*
 * Converts UTC instants to calendar fields and back, and prints them as text from the fields
 * ToCivil gives.
 */
#include "pkg/db/value.h"

#include <fmt/format.h>

namespace sharesrv::db {

using namespace std::chrono;

CivilTime ToCivil(TimePoint t) {
  // Rounding down keeps the time of day non-negative before 1970: one microsecond before the epoch
  // gives 1969-12-31 23:59:59.999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(tod.hours().count());
  c.minute = static_cast<int>(tod.minutes().count());
  c.second = static_cast<int>(tod.seconds().count());
  c.micros = tod.subseconds().count();
  return c;
}

TimePoint FromCivil(const CivilTime& c) {
  sys_days day{year{c.year} / month{static_cast<unsigned>(c.month)} /
               std::chrono::day{static_cast<unsigned>(c.day)}};
  // Time fields are simply added, so hour 24 carries into the next day.
  return TimePoint{day} + hours{c.hour} + minutes{c.minute} + seconds{c.second} +
         microseconds{c.micros};
}

std::string FormatDateTime(TimePoint t, int decimals) {
  CivilTime c = ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (decimals > 0) {
    std::string frac = fmt::format("{:06}", c.micros);
    out += '.';
    // Digits are cut, not rounded: 999999 micros with 3 decimals print .999, and a request above 6
    // gives six.
    out += frac.substr(0, static_cast<size_t>(std::min(decimals, 6)));
  }
  return out;
}

}  // namespace sharesrv::db
