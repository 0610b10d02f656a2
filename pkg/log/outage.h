#pragma once
// The log of a peer's outages: one warning when calls to a store or service
// start failing, naming it and its address, and one entry when it answers
// again, with the number of calls that failed in between. Every caller
// still gets its own error; this names what failed without a line per
// failed call. Never give it a password: the address is host and port.
//
//   log::OutageLog outages("mysql", "127.0.0.1:3306", "database", "share");
//   if (err) outages.Failed(err); else outages.Succeeded();
//
// Logs:
//   {"lv":"warn",...,"msg":"mysql
//   failing","addr":"127.0.0.1:3306","database":"share","error":"..."}
//   {"lv":"info",...,"msg":"mysql answers
//   again","addr":"127.0.0.1:3306","database":"share","failed_calls":12}
//
// Thread-safe and lock-free; called from tasks and threads alike.

#include <atomic>
#include <cstdint>
#include <string>

#include "libs/errors/error.h"

namespace sharesrv::log {

class OutageLog {
 public:
  // `name`: what the peer is ("mysql", "redis"); `addr`: host:port; an
  // optional further key and value (the database) goes on every entry.
  OutageLog(std::string name, std::string addr, std::string key = {}, std::string value = {});
  OutageLog(const OutageLog&) = delete;
  OutageLog& operator=(const OutageLog&) = delete;

  // A call to the peer failed for want of the peer (not a refused
  // statement or a missing key).
  void Failed(const errors::Error& err);
  // A call to the peer succeeded.
  void Succeeded() {
    // The common case stays a load.
    if (failing_.load(std::memory_order_relaxed)) Recovered();
  }

  const std::string& name() const { return name_; }
  const std::string& addr() const { return addr_; }

 private:
  void Recovered();

  const std::string name_, addr_, key_, value_;
  const std::string failing_msg_, again_msg_;
  std::atomic<bool> failing_{false};
  std::atomic<int64_t> failed_calls_{0};
};

}  // namespace sharesrv::log
