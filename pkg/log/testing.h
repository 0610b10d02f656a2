#pragma once
// Hooks for tests of the logger and of code that logs. The service never
// calls them.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sharesrv::log {

// Forgets the logger built by Init (and the one used before it) and sets
// the level back to info, so that the next Init acts as the first. No other
// thread may log meanwhile.
void ResetForTest();

// Sends standard-output lines to `sink` instead of standard output; an empty
// function restores standard output. `sink` gets one whole line (with its
// line feed) at a time, under the output lock.
void SetStdoutForTest(std::function<void(std::string_view line)> sink);

// Collects the standard-output lines written during its lifetime.
class CaptureForTest {
 public:
  CaptureForTest() {
    SetStdoutForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0)));
    });
  }
  ~CaptureForTest() { SetStdoutForTest(nullptr); }
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  // The lines so far, without their line feeds.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace sharesrv::log
