#pragma once
// Failures of the logger itself: they cannot go through the log, so they go
// to standard error and never reach the code that logged.

#include <string_view>

namespace sharesrv::log {

// Writes "<local time> log: <text>" as one line on standard error.
void ReportFailure(std::string_view text);

}  // namespace sharesrv::log
