// The share/ad decision of one share-data request with warm rule caches:
// building the Control from the merchant's function point and limit, the
// function's daily limit and the action. No I/O: the player record is the
// one the request read, and its function was already used today.

#include <benchmark/benchmark.h>

#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "internal/share/controller.h"
#include "pkg/time/clock.h"

namespace sharesrv {
namespace {

constexpr std::string_view kFunc = R"({
  "tag":"settle","platform":15,"allow_action_type":15,"daily_limit":20,"daily_limit_vip":30,
  "level_action":{"1":15,"2":7,"3":6},"opt_channels":["c-off-1","c-off-2"],
  "start_prob":60,"prob_step":10,"reject_msg":["a","b","c"],
  "app_action":{"wx9":{"0":6}},"ip_action":{"10.9.9.9":4},"is_award":true})";

constexpr std::string_view kLimit = R"({
  "daily_ad":8,"daily_ad_app":10,"daily_success_share_threshold":12,
  "app_channel_daily_share":{"ch2":5,"ch3":6},"allshare_timeline_prob":40,
  "level_fission":{"1":{"min":0,"max":10},"2":{"min":11,"max":30},"3":{"min":31,"max":60}},
  "level_ad_prob":{"1":5,"2":10},"ad_channel_appid":{"ch1":["wx1","wx2","wx3"]},
  "mini_ad_apps":["wx5"],"mini_ad_regions":[440300,110100],
  "disable_group_channelds":["ch7"],"app_share_group_ids":["wx8"]})";

void Warm() {
  auto [fc, ferr] = funcpoint::ParseFuncConf(kFunc);
  auto [lim, lerr] = limit::ParseLimit(kLimit);
  if (ferr || lerr) std::abort();
  funcpoint::TagMap tags;
  for (const char* tag : {"settle", "tree", "shake", "double", "m-settle"}) {
    tags[tag] = std::make_shared<const funcpoint::FuncConf>(fc);
  }
  funcpoint::StoreMerchant("m1", std::move(tags));
  limit::UpdateLimitCache("m1", std::move(lim));
}

players::Player ReadPlayer() {
  players::Player p("m1", "o-bench");
  p.Data.TodayShareToGroup = 3;
  p.Data.TodayAD = 2;
  p.Data.FissionUserShareCount = 14;
  const int64_t now = time::UnixSeconds(time::Now());
  for (const char* tag : {"settle", "tree", "shake"}) p.Data.FuncStatusMap[tag] = {4, now};
  return p;
}

void BM_ConstructControlWarm(benchmark::State& state) {
  Warm();
  const players::Player player = ReadPlayer();
  for (auto _ : state) {
    auto [c, err] = share::NewControl(player, "m1", "wx", "settle", "wx1", "ch1", 4, 0);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    c.PlayerLevel = 2;
    c.Region = 440305;
    c.ClientIP = "10.1.2.3";
    uint8_t action = c.reachedFuncLimit() ? 0 : c.getAction();
    benchmark::DoNotOptimize(action);
  }
}
BENCHMARK(BM_ConstructControlWarm)->ThreadRange(1, 4);

}  // namespace
}  // namespace sharesrv
