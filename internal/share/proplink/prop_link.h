#pragma once
// The service's link to the prop service: every prop the service grants
// goes through OpDataXX.
//
// Start-up calls ConnPropSrv once, before any request, with the section
// `prop_server` of the service configuration (absent when the document
// lacks it). It never fails: without a connection the service runs on and
// every grant fails. OpDataXX is called from request threads concurrently.
//
//   share::ConnPropSrv(share::PropServerSettings{cfg.addr, cfg.port, cfg.timeout});
//   if (!share::OpDataXX(uid, "award", {{1001, 5}}, {}, 0)) ...

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sharesrv::share {

// The configuration section `prop_server`.
struct PropServerSettings {
  std::string addr;  // host of the prop service
  int port = 0;
  int timeout = 0;  // request time-out in seconds; 0 keeps the client's default (7)
};

// Connects the prop-service client (the package default client) once.
// Errors are logged ("prop InitClient err:%s", or "prop InitClient
// panic:%v" for a missing section or any other set-up failure); on success
// "[connPropSrv]连接道具服务成功!" is printed on standard output.
void ConnPropSrv(const std::optional<PropServerSettings>& section);

// Grants `awards` (prop id -> count) to `userid`: true when the prop
// service answers code 0 or 7. Failures are logged with the op type, user,
// props, ext texts and error. At most 3 ext texts are sent.
bool OpDataXX(uint32_t userid, std::string_view optype, const std::map<int32_t, int64_t>& awards,
              const std::vector<std::string>& ext, uint8_t extArg);

// "map[15:100 16:2]": the plain text of a props map in log entries.
std::string PropsText(const std::map<int32_t, int64_t>& props);

// What became of one grant, for callers that must undo a claim only when
// the props certainly did not arrive.
enum class GrantOutcome {
  kGranted,  // code 0 or 7
  kRefused,  // never sent, or refused with a definite code (1 to 6)
  kUnknown,  // time-out, connection lost during the call, "operated timeout"
             // (8), a malformed or unknown reply: the grant may have applied
};

// OpDataXX with the outcome; failures are logged the same way.
GrantOutcome OpData(uint32_t userid, std::string_view optype,
                    const std::map<int32_t, int64_t>& awards, const std::vector<std::string>& ext,
                    uint8_t extArg);

}  // namespace sharesrv::share
