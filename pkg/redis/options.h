#pragma once
// Settings of a Redis client. A zero value means "the default" as listed
// beside each field; Resolve() fills them in.

#include <chrono>
#include <string>

#include "libs/errors/error.h"

namespace sharesrv::redis {

struct Options {
  std::string addr;      // "host:port" ("[v6]:port" for IPv6 literals); required
  std::string password;  // AUTH on every new connection when not empty; never logged
  int db = 0;            // SELECT on every new connection when not 0
  // Most connections open at once; they are dialled on demand and kept
  // idle afterwards. 0: 10 per CPU.
  int pool_size = 0;
  // How long a command waits for a free connection when all are busy.
  // 0: read_timeout + 1 s.
  std::chrono::milliseconds pool_timeout{0};
  // Connect time-out of a new connection. 0: 5 s.
  std::chrono::milliseconds dial_timeout{0};
  // Time-out of one socket read or write (a command's reply). 0: 3 s.
  std::chrono::milliseconds read_timeout{0};
  // A subscription that heard nothing for this long sends PING and treats a
  // missing answer (read_timeout) as a lost connection. 0: 30 s.
  std::chrono::milliseconds health_check{0};
};

// The options with every zero setting replaced by its default.
Options Resolve(Options o);

// Splits "host:port"; an error for a text without a port or with a bad one.
errors::Error SplitAddr(const std::string& addr, std::string& host, int& port);

}  // namespace sharesrv::redis
