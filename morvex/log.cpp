#include "morvex/log.h"

#include <cstdio>
#include <mutex>

#include "pkg/time/clock.h"

namespace morvex {
namespace {

class ConsoleLogger final : public Logger {
 public:
  void Debug(std::string_view text) override { Write("DEBUG", text); }
  void Error(std::string_view text) override { Write("ERROR", text); }
  void Info(std::string_view text) override { Write("INFO", text); }

 private:
  void Write(std::string_view tag, std::string_view text) {
    std::string line = ConsoleLine(tag, text);
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::mutex mu_;
};

// Error lines are rare: a plain lock is cheap enough and keeps the logger
// alive while a line is written even when a test replaces it meanwhile.
std::mutex g_slot_mu;
std::shared_ptr<Logger>& LoggerSlot() {
  static std::shared_ptr<Logger> slot = std::make_shared<ConsoleLogger>();
  return slot;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  if (logger == nullptr) logger = std::make_shared<ConsoleLogger>();
  std::lock_guard lock(g_slot_mu);
  LoggerSlot() = std::move(logger);
}

std::shared_ptr<Logger> CurrentLogger() {
  std::lock_guard lock(g_slot_mu);
  return LoggerSlot();
}

std::string ConsoleLine(std::string_view tag, std::string_view text) {
  std::tm tm = sharesrv::time::LocalTm(sharesrv::time::Now());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} [{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, text);
}

}  // namespace morvex
