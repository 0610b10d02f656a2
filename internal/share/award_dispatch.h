#pragma once
// Award dispatch: decides which props one award request earns and grants
// them, either through a feature's award handler or through the merchant's
// configured function award.
//
//   api::ResponseCommon resp;
//   share::DetailRequest(req, resp);   // resp.Code, resp.Msg, resp.Prop
//
// Threads: DetailRequest runs on the request's own thread, many at once; the
// handler table is built on first use and only read afterwards.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/award.h"
#include "internal/share/award_handlers.h"

namespace sharesrv::share {

using AwardHandler = AwardResult (*)(const api::RequestAward&);
using AwardHandlerTable = std::map<std::string, AwardHandler, std::less<>>;

// Function tag -> handler; "m-" tags have rows of their own.
AwardHandlerTable initAwardHandle();
const AwardHandlerTable& FuncAwardHandles();

// Fills `resp` for `req`: Code and Msg always; Prop with the JSON text of the
// granted props ("null" for none) after a handler or a configured grant.
void DetailRequest(const api::RequestAward& req, api::ResponseCommon& resp);

// The JSON text of a props map: {"15":100}; "null" for none.
std::string PropsJSON(const std::optional<PropMap>& props);
// Use count -> props: {"1":{"15":100}}.
std::string PropsByNumJSON(const std::map<int64_t, PropMap>& by_num);

// The plain text of the records in the award log lines.
std::string RequestAwardText(const api::RequestAward& req);
std::string ResponseCommonText(const api::ResponseCommon& resp);

}  // namespace sharesrv::share
