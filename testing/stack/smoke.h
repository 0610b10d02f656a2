#pragma once
// The smoke run of the local stack (CI, no terminal): signed requests to the
// limit, share and report routes answer status 0, the report is counted,
// the zarn stand-in and kcat see the statistics row, the metrics scrape
// passes `promtool check metrics`, the API document names the listen
// address as its host, and every process listens on loopback only. Every step has a time bound.
// Progress and failures go to standard output.

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/stack/stack.h"

namespace sharesrv::stack {

// Runs the checks against a started stack that includes the service; true
// when all pass.
bool RunSmokeChecks(Stack& stack);

// After Stack::Stop: none of `pids` is left, nor any process in their
// process groups.
bool NoChildLeft(const std::vector<pid_t>& pids, std::string* why);

// The listening TCP sockets of `pids` bound to anything but 127.0.0.1 or
// ::1, as "ADDR:PORT" in the kernel's hexadecimal form.
std::vector<std::string> ListenersOffLoopback(const std::vector<pid_t>& pids);

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);

// Runs a shell command with a bounded time; its standard output, and its
// exit status in `status` (-1 when it could not run).
std::string RunCommand(const std::string& cmd, int* status);

}  // namespace sharesrv::stack
