#pragma once
// The framework's console lines on standard output:
//   2026/12/17 09:10:00 [ERROR] morvex.server.serve: Accept error: ...
// The framework writes only error lines. Texts chosen by a peer are escaped
// by the caller (util::EscapeForLog) before they get here.
//
// The slot is filled during start-up (or by a test) and read afterwards.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace morvex {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
};

// Replaces the framework logger; null restores the console logger.
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> CurrentLogger();

// The console line for `text` at `tag` ("ERROR", "INFO", "DEBUG") now.
std::string ConsoleLine(std::string_view tag, std::string_view text);

template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  CurrentLogger()->Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace morvex
