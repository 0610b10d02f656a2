#pragma once
// What a call carries besides its argument: an optional deadline and the
// call metadata that travels in the request header. Passed explicitly by
// value or reference; copies are independent.
//
//   auto ctx = morvex::WithTimeout(morvex::Background(), 200ms);
//   ctx = morvex::SetMeta(std::move(ctx), "appid", "wx123");
//   client.Call(ctx, "share.GetData", arg, &reply);
//
// On the server a method reads the caller's metadata with GetMeta(ctx, key).

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace morvex {

// Header metadata key of a request that wants no response.
inline constexpr const char* kIgnoreReplyKey = "morvex_ignore_reply";

struct Context {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  std::map<std::string, std::string> meta;
  bool ignore_reply = false;  // send without expecting a response
};

inline Context Background() {
  return {};
}
Context WithDeadline(Context ctx, Context::Clock::time_point deadline);
Context WithTimeout(Context ctx, Context::Clock::duration timeout);
// Sends the call without expecting a response: it completes as soon as its
// frame is queued.
Context WithIgnoreReply(Context ctx);

// `ctx` with metadata `key` = `value` added (replacing an earlier value).
Context SetMeta(Context ctx, std::string key, std::string value);
// `ctx` with `meta` as its whole metadata.
Context SetMetaData(Context ctx, std::map<std::string, std::string> meta);
// The metadata value of `key`; empty when absent.
std::string GetMeta(const Context& ctx, const std::string& key);

}  // namespace morvex
