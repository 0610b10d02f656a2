#include "morvex/log.h"

#include <atomic>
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

std::atomic<std::shared_ptr<Logger>>& Slot() {
  static std::atomic<std::shared_ptr<Logger>> slot{std::make_shared<ConsoleLogger>()};
  return slot;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  if (logger == nullptr) logger = std::make_shared<ConsoleLogger>();
  Slot().store(std::move(logger));
}

Logger& CurrentLogger() {
  // The slot keeps every installed logger alive until it is replaced; tests
  // replace it only while nothing logs.
  return *Slot().load();
}

std::string ConsoleLine(std::string_view tag, std::string_view text) {
  std::tm tm = sharesrv::time::LocalTm(sharesrv::time::Now());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} [{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, tag, text);
}

}  // namespace morvex
