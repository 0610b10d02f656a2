#include "pkg/log/encoder.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "pkg/json/quote.h"
#include "pkg/log/log.h"

namespace sharesrv::log {

namespace {

// Writes v as `width` digits with leading zeros at p.
void PutDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

}  // namespace

// Written by hand into one fixed buffer: this runs for every entry, and a
// format string costs more here than the rest of the line.
void AppendTime(std::string& out, time::TimePoint ts) {
  std::tm tm = time::LocalTm(ts);
  auto within_second = ts - std::chrono::floor<std::chrono::seconds>(ts);
  auto tenth_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(within_second).count() / 100'000;
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    out += std::to_string(year);
  } else {
    char y[4];
    PutDigits(y, year, 4);
    out.append(y, 4);
  }
  char buf[] = "-00-00 00:00:00.0000";
  PutDigits(buf + 1, tm.tm_mon + 1, 2);
  PutDigits(buf + 4, tm.tm_mday, 2);
  PutDigits(buf + 7, tm.tm_hour, 2);
  PutDigits(buf + 10, tm.tm_min, 2);
  PutDigits(buf + 13, tm.tm_sec, 2);
  PutDigits(buf + 16, static_cast<int>(tenth_ms), 4);
  out.append(buf, sizeof buf - 1);
}

std::string_view ShortCaller(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

void EncodeEntry(std::string& out, Level lvl, time::TimePoint ts, const SourceLoc& loc,
                 std::string_view msg, std::string_view fields, std::string_view stack) {
  out += "{\"lv\":\"";
  out += LevelName(lvl);
  out += "\",\"ts\":\"";
  AppendTime(out, ts);
  out += "\",\"caller\":";
  json::AppendQuoted(out, ShortCaller(loc.file_name()));
  out.pop_back();  // the line number goes inside the quotes
  out += ':';
  out += std::to_string(loc.line());
  out += '"';
  out += ",\"msg\":";
  json::AppendQuoted(out, msg);
  out += fields;
  if (!stack.empty()) {
    out += ",\"stack\":";
    json::AppendQuoted(out, stack);
  }
  out += "}\n";
}

namespace detail {

void AppendJSONFloat(std::string& out, double v) {
  // JSON has no NaN or infinities; they go as texts.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  auto fmt =
      a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, end - buf);
}

}  // namespace detail
}  // namespace sharesrv::log
