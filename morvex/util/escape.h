#pragma once
// Texts chosen by a peer (service and method names, error texts) go into the
// framework's console lines only escaped, so a peer cannot forge lines or
// send terminal control sequences.

#include <string>
#include <string_view>

namespace morvex::util {

// `s` with backslash escapes for quotes, backslashes, control characters and
// invalid UTF-8, without surrounding quotes.
std::string EscapeForLog(std::string_view s);

}  // namespace morvex::util
