/*
 * Builds call contexts by taking one by value, changing one part and returning it, so a caller's
 * own copy stays untouched unless it was moved in.
 */
#include "morvex/context.h"

namespace morvex {

Context WithDeadline(Context ctx, Context::Clock::time_point deadline) {
  // The earlier deadline wins: with 50 ms left, a timeout of 200 ms changes nothing.
  if (!ctx.deadline || deadline < *ctx.deadline) ctx.deadline = deadline;
  return ctx;
}

Context WithTimeout(Context ctx, Context::Clock::duration timeout) {
  return WithDeadline(std::move(ctx), Context::Clock::now() + timeout);
}

Context WithIgnoreReply(Context ctx) {
  ctx.ignore_reply = true;
  return ctx;
}

Context SetMeta(Context ctx, std::string key, std::string value) {
  ctx.meta[std::move(key)] = std::move(value);
  return ctx;
}

Context SetMetaData(Context ctx, std::map<std::string, std::string> meta) {
  ctx.meta = std::move(meta);
  return ctx;
}

std::string GetMeta(const Context& ctx, const std::string& key) {
  auto it = ctx.meta.find(key);
  return it == ctx.meta.end() ? std::string() : it->second;
}

}  // namespace morvex
