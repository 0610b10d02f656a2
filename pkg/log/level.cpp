/*
 * Turns levels into names with a switch and names into levels with a linear search of a table. The
 * two are separate, so a new level needs both a case and its spellings in the table.
 */
#include "pkg/log/level.h"

#include <utility>

#include "pkg/log/verbs.h"

namespace sharesrv::log {

std::string_view LevelName(Level lvl) {
  switch (lvl) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "info";
}

errors::Result<Level> ParseLevel(std::string_view name) {
  // Only the all-lower and all-upper spellings are names; "Warn" is not.
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"", Level::Info},         {"debug", Level::Debug},   {"DEBUG", Level::Debug},
      {"info", Level::Info},     {"INFO", Level::Info},     {"warn", Level::Warn},
      {"WARN", Level::Warn},     {"error", Level::Error},   {"ERROR", Level::Error},
      {"dpanic", Level::DPanic}, {"DPANIC", Level::DPanic}, {"panic", Level::Panic},
      {"PANIC", Level::Panic},   {"fatal", Level::Fatal},   {"FATAL", Level::Fatal},
  };
  for (const auto& [n, lvl] : kNames) {
    if (n == name) return {lvl, {}};
  }
  // Info only fills the result here; Init tests the error before it stores the level.
  return {Level::Info, errors::New("unrecognized level: " + Quote(name))};
}

}  // namespace sharesrv::log
