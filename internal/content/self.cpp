#include "internal/content/content.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/content/query.h"
#include "internal/content/select.h"
#include "pkg/db/db.h"

namespace sharesrv::content {
namespace {

using detail::SpecialChannels;
using detail::SpecialResult;

// The merchant's special channels, read once and kept until its next
// special-channel event. A failed read counts as no special channels for the
// calls that shared it and is tried again by the next call.
std::shared_ptr<const SpecialChannels> MerchantSpecialChannels(std::string_view mch) {
  auto [channels, err] = detail::SpecialChannelsOf(mch, [&]() -> SpecialResult {
    auto [list, err] = SpecialChannelList(mch, "");
    if (err) return {nullptr, err};
    auto by_channel = std::make_shared<SpecialChannels>();
    for (auto& sc : list) (*by_channel)[sc.ChannelID] = std::move(sc);  // a later row wins
    return {std::move(by_channel), {}};
  });
  if (err) return std::make_shared<const SpecialChannels>();
  return channels;
}

}  // namespace

errors::Result<std::vector<SpecialChannel>> SpecialChannelList(std::string_view mch,
                                                               std::string_view channel) {
  std::string sql = "select id,channel_id,rel_type from special_channel where mch_id=?  ";
  errors::Result<db::Rows> rows;
  if (channel.empty()) {
    rows = db::Engine()->Query(detail::kQueryTimeout, sql, mch);
  } else {
    sql += " and channel_id=?";
    rows = db::Engine()->Query(detail::kQueryTimeout, sql, mch, channel);
  }
  auto fail = [](const errors::Error& err) -> errors::Result<std::vector<SpecialChannel>> {
    fmt::print("{}\n", err.Text());
    std::fflush(stdout);
    return {{}, err};
  };
  if (rows.second) return fail(rows.second);
  std::vector<SpecialChannel> out;
  out.reserve(rows.first.size());
  for (const auto& row : rows.first) {
    SpecialChannel sc;
    if (auto err = row.Scan(sc.ID, sc.ChannelID, sc.RelType)) return fail(err);
    out.push_back(std::move(sc));
  }
  return {std::move(out), {}};
}

std::optional<Content> SelectSelfContent(std::string_view mch, std::string_view app,
                                         std::string_view channel, int32_t region,
                                         std::optional<int32_t> round) {
  const int32_t r = round.value_or(0);
  auto specials = MerchantSpecialChannels(mch);
  if (auto it = specials->find(std::string(channel)); it != specials->end()) {
    // The channel's own round rule: the bound is the value itself on both
    // sides, so a negative rule refuses every round from it upward.
    const int32_t rt = it->second.RelType;
    if (rt > 0 && !(r > rt)) return std::nullopt;
    if (rt < 0 && !(r < rt)) return std::nullopt;
  }
  for (std::string_view a : {app, std::string_view()}) {
    auto [c, err] = detail::trySelectContent(mch, a, "", "", region, std::nullopt);
    if (!err) return c;
    if (a.empty()) break;  // the empty app was the first try already
  }
  return std::nullopt;
}

void ResetSpecialChannelCache(std::string_view mch) { detail::DropSpecial(mch); }

}  // namespace sharesrv::content
