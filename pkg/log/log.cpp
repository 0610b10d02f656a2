#include "pkg/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/time/clock.h"

namespace sharesrv::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mu;

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

bool ParseLevel(std::string_view s, Level& out) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"info", Level::Info},
      {"INFO", Level::Info},   {"", Level::Info},       {"warn", Level::Warn},
      {"WARN", Level::Warn},   {"error", Level::Error}, {"ERROR", Level::Error},
      {"dpanic", Level::DPanic}, {"DPANIC", Level::DPanic}, {"panic", Level::Panic},
      {"PANIC", Level::Panic}, {"fatal", Level::Fatal}, {"FATAL", Level::Fatal},
  };
  for (const auto& [name, lvl] : kNames) {
    if (name == s) {
      out = lvl;
      return true;
    }
  }
  return false;
}

void AppendTs(std::string& out) {
  auto now = time::Now();
  std::tm tm = time::LocalTm(now);
  auto frac = std::chrono::duration_cast<std::chrono::microseconds>(
                  now - std::chrono::floor<std::chrono::seconds>(now))
                  .count() /
              100;
  fmt::format_to(std::back_inserter(out), "\"{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}\"",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 frac);
}

std::string_view ShortCaller(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

}  // namespace

errors::Error Init(std::string_view file, std::string_view level) {
  Level lvl;
  if (!ParseLevel(level, lvl)) {
    std::string quoted;
    json::AppendQuoted(quoted, level);
    return errors::New("unrecognized level: " + quoted);
  }
  g_level.store(static_cast<int>(lvl), std::memory_order_relaxed);
  return {};
}

void Sync() {
  std::lock_guard lock(g_mu);
  std::fflush(stdout);
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool Enabled(Level lvl) {
  return static_cast<int>(lvl) >= g_level.load(std::memory_order_relaxed);
}

namespace detail {

void Write(Level lvl, std::string_view msg, const std::source_location& loc,
           std::string_view fields) {
  std::string line;
  line.reserve(128 + msg.size() + fields.size());
  line += "{\"lv\":\"";
  line += LevelName(lvl);
  line += "\",\"ts\":";
  AppendTs(line);
  line += ",\"caller\":";
  json::AppendQuoted(line, fmt::format("{}:{}", ShortCaller(loc.file_name()), loc.line()));
  line += ",\"msg\":";
  json::AppendQuoted(line, msg);
  line += fields;
  line += "}\n";
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void ExitFatal() {
  Sync();
  std::exit(1);
}

}  // namespace detail
}  // namespace sharesrv::log
