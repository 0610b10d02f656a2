#pragma once
// The Redis channels of the rule-change events. The function-point and limit
// channels can be renamed by configuration (keys func_event, limit_event).

#include <string>
#include <string_view>

namespace sharesrv::event {

inline constexpr std::string_view kDefaultFuncEventKey = "dozuzi2:event:@FuncChange";
inline constexpr std::string_view kDefaultLimitEventKey = "dozuzi2:event:@LimitChange";
inline constexpr std::string_view domainEventKey = "dozuzi2:event:@DomainChange";
inline constexpr std::string_view contentEventKey = "dozuzi2:event:@ContentChange";
inline constexpr std::string_view specialChannelEventKey = "dozuzi2:event:@SpecialChange";

// The configured names, or the defaults when they are empty. Called once at
// start-up, before the watchers start.
void ConfigureChannels(std::string_view func_event, std::string_view limit_event);

// The function-point and limit channels in use.
std::string funcEventKey();
std::string limitEventKey();

}  // namespace sharesrv::event
