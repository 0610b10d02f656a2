#pragma once
// The log line: one JSON object with the members lv, ts, caller, msg, the
// entry's key/value pairs and, where asked for, stack; then a line feed.

#include <string>
#include <string_view>

#include "pkg/log/level.h"
#include "pkg/log/source_loc.h"
#include "pkg/time/clock.h"

namespace sharesrv::log {

// Appends the local time as "2024-03-05 14:07:09.0429": four digits of the
// fraction of the second, cut, not rounded.
void AppendTime(std::string& out, time::TimePoint ts);

// The last directory and the file name of a source path ("log/log.cpp").
std::string_view ShortCaller(std::string_view file);

// Appends one whole line. `fields` is the comma-led JSON of the key/value
// pairs; `stack` is left out when empty.
void EncodeEntry(std::string& out, Level lvl, time::TimePoint ts, const SourceLoc& loc,
                 std::string_view msg, std::string_view fields, std::string_view stack);

}  // namespace sharesrv::log
