/*
 * Links the process to the prop service and sorts the result of each grant by whether the props
 * can have arrived. ConnPropSrv sets up the client library's default client, and the grants go
 * through that same client, so no connection state is kept here. OpData makes the call, logs a
 * failure and picks the outcome; OpDataXX reduces that to a yes or no.
 */
#include "internal/share/proplink/prop_link.h"

#include <cstdio>
#include <exception>

#include "pkg/log/log.h"
#include "plinto/prop/client.h"

namespace sharesrv::share {
namespace {

std::string ListText(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    out += l[i];
  }
  return out + "]";
}

}  // namespace

// The map iterates in ascending id order, so equal props give the same text; an empty map gives
// "map[]".
std::string PropsText(const std::map<int32_t, int64_t>& props) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, n] : props) {
    if (!first) out += ' ';
    first = false;
    out += std::to_string(id) + ":" + std::to_string(n);
  }
  return out + "]";
}

void ConnPropSrv(const std::optional<PropServerSettings>& section) {
  try {
    if (!section) {
      log::Errorf("prop InitClient panic:{}", "configuration section prop_server is missing");
      return;
    }
    plinto::prop::Config cfg;
    cfg.Addr = section->addr + ":" + std::to_string(section->port);
    cfg.RequestTimeout = section->timeout;
    if (auto err = plinto::prop::InitClient(cfg)) {
      log::Errorf("prop InitClient err:{}", err.Text());
      return;
    }
    std::printf("[connPropSrv]连接道具服务成功!\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    log::Errorf("prop InitClient panic:{}", e.what());
  }
}

GrantOutcome OpData(uint32_t userid, std::string_view optype,
                    const std::map<int32_t, int64_t>& awards, const std::vector<std::string>& ext,
                    uint8_t extArg) {
  plinto::prop::Result r = plinto::prop::Action(optype, userid, awards, extArg, ext);
  // Code 7 counts as success and leaves here, before the range check below.
  if (r.IsOK()) return GrantOutcome::kGranted;
  log::Errorf("propClient OpDataXX fali: optype:{} userid:{} awards:{} ext:{} err:{}", optype,
              userid, PropsText(awards), ListText(ext), log::V(r.Err));
  // Tested before the code: a request that never left the process has no answer to judge.
  if (r.Unsent) return GrantOutcome::kRefused;
  // A definite refusal, such as code 4. Code 8 or 9 falls through to kUnknown, where the grant may
  // have applied and a claim must not be undone.
  if (r.Code >= plinto::prop::OpDataCodeTryAgain &&
      r.Code <= plinto::prop::OpDataCodeParamInvalid) {
    return GrantOutcome::kRefused;
  }
  return GrantOutcome::kUnknown;
}

bool OpDataXX(uint32_t userid, std::string_view optype, const std::map<int32_t, int64_t>& awards,
              const std::vector<std::string>& ext, uint8_t extArg) {
  // False covers kUnknown too, so it does not prove that the props stayed away.
  return OpData(userid, optype, awards, ext, extArg) == GrantOutcome::kGranted;
}

}  // namespace sharesrv::share
