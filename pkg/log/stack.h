#pragma once
// The call stack as text, for fatal entries in file mode.

#include <string>

namespace sharesrv::log {

// One frame per entry, innermost first: the function, then a line with a
// tab and file:line where debug information tells it. The logger's own
// frames at the top are left out, so the stack starts at the code that
// called Fatal.
std::string CaptureStack();

}  // namespace sharesrv::log
