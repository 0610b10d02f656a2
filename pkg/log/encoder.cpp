#include "pkg/log/encoder.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "pkg/json/quote.h"
#include "pkg/log/log.h"

namespace sharesrv::log {

void AppendTime(std::string& out, time::TimePoint ts) {
  std::tm tm = time::LocalTm(ts);
  auto within_second = ts - std::chrono::floor<std::chrono::seconds>(ts);
  auto tenth_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(within_second).count() / 100'000;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 tenth_ms);
}

std::string_view ShortCaller(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

void EncodeEntry(std::string& out, Level lvl, time::TimePoint ts, const std::source_location& loc,
                 std::string_view msg, std::string_view fields, std::string_view stack) {
  out += "{\"lv\":\"";
  out += LevelName(lvl);
  out += "\",\"ts\":\"";
  AppendTime(out, ts);
  out += "\",\"caller\":";
  json::AppendQuoted(out, ShortCaller(loc.file_name()));
  out.pop_back();  // the line number goes inside the quotes
  fmt::format_to(std::back_inserter(out), ":{}\"", loc.line());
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
