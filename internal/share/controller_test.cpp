/*
 * Checks the share and ad decisions, the counting of reports, the reject texts, the daily use
 * limit and the building of a Control. Most tests are tables: Make parses JSON rules into a
 * Control, a case changes its request fields or counters, and the result is compared. Chance and
 * time are fixed by ScriptedDraws, which replaces the process-wide random source, and by a clock
 * pinned to one morning. Tests that save or look up records use a database opened once for the
 * suite, whose tables are emptied before each test.
 */
#include "internal/share/controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "internal/errs/errs.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "libs/utils/rand.h"
#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "pkg/time/clock.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;
using testkit::CountLines;

// Draws of the process-wide source, scripted: each draw takes the next value
// and records its bound.
class ScriptedDraws {
 public:
  // The installed lambda holds a pointer to this object, so the object must stay where it is while
  // the hook is set. There is one hook for the process, so two of these must not be alive
  // together.
  explicit ScriptedDraws(std::vector<int64_t> values) : values_(values.begin(), values.end()) {
    libs::utils::SetDrawForTest([this](int64_t n) {
      bounds_.push_back(n);
      if (values_.empty()) {
        // An unscripted draw fails the test but does not stop it; the 0 returned lets the code
        // under test run on to its end.
        ADD_FAILURE() << "unexpected draw with bound " << n;
        return int64_t{0};
      }
      int64_t v = values_.front();
      values_.pop_front();
      return v;
    });
  }
  // Clears the hook, since its lambda would otherwise point at a destroyed object.
  ~ScriptedDraws() { libs::utils::SetDrawForTest(nullptr); }
  const std::vector<int64_t>& bounds() const { return bounds_; }
  // Checked for 0 after a call. Together with the failure on an extra draw, this pins the exact
  // number of draws, not just the outcome.
  size_t left() const { return values_.size(); }

 private:
  std::deque<int64_t> values_;
  std::vector<int64_t> bounds_;
};

class ControllerTest : public ::testing::Test {
 protected:
  // OpenSchemaEngine returns its error as text, so an empty string means success.
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share"), ""); }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    for (const char* table : {"players", "func", "`limit`"}) {
      // Exec returns a pair whose second part is the error; false there means the delete worked.
      ASSERT_FALSE(db::Engine()->Exec(std::string("DELETE FROM ") + table).second);
    }
    // The rule stores are dropped together with their rows, so rules from an earlier test do not
    // carry over.
    funcpoint::DropAll();
    limit::DropAll();
  }
  static int64_t Unix(const char* local) { return testkit::PinnedLocalClock::Unix(local); }

  // A Control built from documents, as ConstructControl would make it.
  static Control Make(std::string_view func, std::string_view lim) {
    // Uses EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The failing document is printed with the error.
    auto [fc, ferr] = funcpoint::ParseFuncConf(func);
    EXPECT_FALSE(ferr) << ferr.Text() << " in " << func;
    auto [l, lerr] = limit::ParseLimit(lim);
    EXPECT_FALSE(lerr) << lerr.Text() << " in " << lim;
    Control c;
    c.mchID = "m1";
    c.funcTag = "settle";
    c.platform = 4;
    // "wx" is neither "minigame" nor "app", so by default a case skips the mini-game rules and
    // uses the general ad counter and cap.
    c.appType = "wx";
    c.funCfg = std::make_shared<const funcpoint::FuncConf>(std::move(fc));
    c.limit = std::make_shared<const limit::Limit>(std::move(l));
    // This record was never read from the database, yet it counts as saveable; the daily limit
    // cases that expect a stored row rely on that.
    c.player = players::Player("m1", "o1");
    c.AppID = "wx1";
    c.ChannelID = "ch1";
    // Rounds down to 440300, the value that the mini-game cases put on or leave off their region
    // list.
    c.Region = 440305;
    return c;
  }

  static std::string StoredData(const std::string& openid) {
    auto [row, err] = db::Engine()->QueryRow(
        "SELECT `data` FROM players WHERE `mch_id`='m1' AND `openid`=?", openid);
    if (err == db::ErrNoRows) return "<none>";
    EXPECT_FALSE(err) << err.Text();
    return row.Text(0).value_or("");
  }

  // Fixes "today" for each test. The daily limit cases place their timestamps around the midnight
  // before this moment.
  testkit::PinnedLocalClock clock_{"2024-03-05 10:00:00"};
};

// The ad allow-list that lets app wx1 on channel ch1 show ads.
constexpr std::string_view kAdsOK = R"("ad_channel_appid":{"ch1":["wx1"]})";

// getAction calls getAllowActions again, so a draw made there happens twice over a case. That is
// why the two calls have separate scripts: the recharged player lists 40 in both.
struct DecisionCase {
  const char* name;
  std::string func;
  std::string lim;
  std::function<void(Control&)> request;  // request fields and player counters
  std::vector<int64_t> allow_draws;       // draws of getAllowActions
  uint8_t allowed;
  std::vector<int64_t> action_draws;  // draws of getAction (its getAllowActions included)
  uint8_t action;
  size_t warnings = 0;  // allow-list warnings written by getAction
};

// The extra text is pasted in as raw JSON members, without outer braces. Lim() alone gives just
// the ad allow-list.
std::string Lim(std::string_view extra = {}) {
  std::string s = "{" + std::string(kAdsOK);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The masks add up these bits: 1 timeline, 2 group, 4 ad, 8 friend, so 7 is everything but the
// friend share. Without a level bonus the ad's chance is 50, so a draw of 49 gives the ad and 50 a
// share.
TEST_F(ControllerTest, DecisionTable) {
  auto none = [](Control&) {};
  const DecisionCase cases[] = {
      // Allowed bits and the ad allow-list.
      {"ad only, channel not on the allow-list",
       R"({"allow_action_type":4})",
       "{}",
       none,
       {},
       0,
       {},
       0,
       1},
      {"ad only, app not on the channel's list",
       R"({"allow_action_type":4})",
       R"({"ad_channel_appid":{"ch1":["wx2"]}})",
       none,
       {},
       0,
       {},
       0,
       1},
      {"recharged player, losing draw keeps the ad without the list",
       R"({"allow_action_type":4})",
       R"({"app_recharge_no_ad":3,"app_recharge_no_ad_prob":40})",
       [](Control& c) { c.RechargeLevel = 3; },
       {40},
       4,
       {40},
       4},
      {"recharged player, winning draw consults the list",
       R"({"allow_action_type":4})",
       R"({"app_recharge_no_ad":3,"app_recharge_no_ad_prob":40})",
       [](Control& c) { c.RechargeLevel = 5; },
       {39},
       0,
       {39},
       0,
       1},
      {"below the recharge level the list applies without a draw",
       R"({"allow_action_type":6})",
       R"({"app_recharge_no_ad":3,"app_recharge_no_ad_prob":40})",
       [](Control& c) { c.RechargeLevel = 2; },
       {},
       2,
       {},
       2},
      {"platform of the point does not matter here",
       R"({"allow_action_type":15,"platform":1})",
       Lim(),
       none,
       {},
       15,
       {50},
       8},
      // Per-app table.
      {"app table: the channel's mask",
       R"({"allow_action_type":7,"app_action":{"wx1":{"ch1":3,"0":4}}})",
       Lim(),
       none,
       {},
       3,
       {70},
       2},
      {"app table: any other channel",
       R"({"allow_action_type":7,"app_action":{"wx1":{"ch9":3,"0":4}}})",
       Lim(),
       none,
       {},
       4,
       {},
       4},
      {"app table: another app is untouched",
       R"({"allow_action_type":7,"app_action":{"wx2":{"0":1}}})",
       Lim(),
       none,
       {},
       7,
       {50, 0},
       2},
      // Level table.
      {"level mask of the player's fission level",
       R"({"allow_action_type":7,"level_action":{"1":1,"2":6}})",
       Lim(R"("level_fission":{"1":{"min":0,"max":10},"2":{"min":11,"max":20}})"),
       [](Control& c) { c.player.Data.FissionUserShareCount = 15; },
       {},
       6,
       {49},
       4},
      // App types.
      {"mini game, listed app and city, below caps: only the ad",
       R"({"allow_action_type":12})",
       Lim(R"("mini_ad_apps":["wx1"],"mini_ad_regions":[440300],"daily_ad":3)"),
       [](Control& c) {
         // Region 440305 rounds to the listed 440300, so the set 12 shrinks to the ad alone, and
         // two ads are still below the cap of 3.
         c.appType = "minigame";
         c.player.Data.TodayAD = 2;
       },
       {},
       4,
       {},
       4},
      {"mini game, listed, at the daily ad cap: nothing",
       R"({"allow_action_type":12})",
       Lim(R"("mini_ad_apps":["wx1"],"mini_ad_regions":[440300],"daily_ad":3)"),
       [](Control& c) {
         // The friend share is already gone when the cap removes the ad, so nothing is left to
         // offer.
         c.appType = "minigame";
         c.player.Data.TodayAD = 3;
       },
       {},
       0,
       {},
       0},
      {"mini game, friend and timeline: the timeline is dropped",
       R"({"allow_action_type":9})",
       Lim(),
       [](Control& c) { c.appType = "minigame"; },
       {},
       8,
       {},
       8},
      {"mini game, unlisted city: timeline dropped, ad kept",
       R"({"allow_action_type":7})",
       Lim(R"("mini_ad_apps":["wx1"],"mini_ad_regions":[110100])"),
       [](Control& c) { c.appType = "minigame"; },
       {},
       6,
       {50},
       2},
      {"other app type keeps the timeline",
       R"({"allow_action_type":3})",
       Lim(R"("allshare_timeline_prob":30)"),
       none,
       {},
       3,
       {29},
       1},
      {"app type app: its own cap and counter",
       R"({"allow_action_type":6})",
       Lim(R"("daily_ad":1,"daily_ad_app":2)"),
       [](Control& c) {
         // TodayAD is far above daily_ad to show that an "app" request ignores both. The ad goes
         // because TodayAppAD has reached daily_ad_app.
         c.appType = "app";
         c.player.Data.TodayAD = 5;
         c.player.Data.TodayAppAD = 2;
       },
       {},
       2,
       {},
       2},
      {"app type app below its cap",
       R"({"allow_action_type":6})",
       Lim(R"("daily_ad":1,"daily_ad_app":2)"),
       [](Control& c) {
         // One app ad against a cap of 2 keeps the ad open, and the draw of 0 then picks it.
         c.appType = "app";
         c.player.Data.TodayAD = 5;
         c.player.Data.TodayAppAD = 1;
       },
       {},
       6,
       {0},
       4},
      // Share thresholds and the ad cap.
      {"shares above the daily threshold: only the ad",
       R"({"allow_action_type":7})",
       Lim(R"("daily_success_share_threshold":3)"),
       [](Control& c) {
         // The kinds are added up: 2 + 2 is 4, above the threshold of 3, though neither count is
         // above it alone.
         c.player.Data.TodayShareToGroup = 2;
         c.player.Data.TodayShareToFriend = 2;
       },
       {},
       4,
       {},
       4},
      {"shares at the threshold are not above it",
       R"({"allow_action_type":7})",
       Lim(R"("daily_success_share_threshold":4)"),
       [](Control& c) { c.player.Data.TodayShareToTimeline = 4; },
       {},
       7,
       {99, 0},
       2},
      {"channel threshold",
       R"({"allow_action_type":7})",
       Lim(R"("app_channel_daily_share":{"ch1":1},"daily_success_share_threshold":10)"),
       [](Control& c) { c.player.Data.TodayShareToTimeline = 2; },
       {},
       4,
       {},
       4},
      {"ads at the cap remove the ad",
       R"({"allow_action_type":7})",
       Lim(R"("daily_ad":3,"allshare_timeline_prob":30)"),
       [](Control& c) { c.player.Data.TodayAD = 3; },
       {},
       3,
       {30},
       2},
      {"over the share threshold and the ad cap: the ad",
       R"({"allow_action_type":7})",
       Lim(R"("daily_ad":3,"daily_success_share_threshold":1)"),
       [](Control& c) {
         // Both rules match. The threshold, 2 shares against 1, is tested first and returns the ad
         // before the cap of 3 is looked at.
         c.player.Data.TodayAD = 3;
         c.player.Data.TodayShareToGroup = 2;
       },
       {},
       4,
       {},
       4},
      // Forced type and method.
      {"forced share with method group",
       R"({"allow_action_type":7})",
       Lim(),
       [](Control& c) {
         // The method is among the allowed bits, so it becomes the whole set, and neither the ad
         // draw nor the timeline draw takes place.
         c.ForceType = "share";
         c.ForceMethod = 2;
       },
       {},
       7,
       {},
       2},
      {"forced share with the ad as method: nothing",
       R"({"allow_action_type":7})",
       Lim(),
       [](Control& c) {
         // 4 is an allowed bit, so it replaces the set; the share choice then strips the ad bit
         // and 0 remains.
         c.ForceType = "share";
         c.ForceMethod = 4;
       },
       {},
       7,
       {},
       0},
      {"forced share with a method not allowed",
       R"({"allow_action_type":5})",
       Lim(),
       [](Control& c) {
         // 5 has no group bit, so the method is ignored. The set stays 5, and removing the ad
         // leaves the timeline, 1.
         c.ForceType = "share";
         c.ForceMethod = 2;
       },
       {},
       5,
       {},
       1},
      {"forced ad",
       R"({"allow_action_type":7})",
       Lim(),
       [](Control& c) { c.ForceType = "ad"; },
       {},
       7,
       {},
       4},
      {"forced ad without the ad falls to the shares",
       R"({"allow_action_type":3})",
       Lim(R"("allshare_timeline_prob":60)"),
       [](Control& c) { c.ForceType = "ad"; },
       {},
       3,
       {59},
       1},
      {"forced ad ignored by the point",
       R"({"allow_action_type":7,"ignore_force_type":true})",
       Lim(),
       [](Control& c) { c.ForceType = "ad"; },
       {},
       7,
       {50, 50},
       2},
      // Ad or share.
      {"ad first", R"({"allow_action_type":7,"ad_first":true})", Lim(), none, {}, 7, {}, 4},
      {"level ad probability: hit",
       R"({"allow_action_type":6})",
       Lim(R"("level_ad_prob":{"3":20})"),
       [](Control& c) { c.PlayerLevel = 3; },
       {},
       6,
       {69},
       4},
      {"level ad probability: miss",
       R"({"allow_action_type":6})",
       Lim(R"("level_ad_prob":{"3":20})"),
       [](Control& c) { c.PlayerLevel = 3; },
       {},
       6,
       {70},
       2},
      {"action order: no use today gives a share",
       R"({"allow_action_type":6,"force_action_order":["share","ad"]})",
       Lim(),
       none,
       {},
       6,
       {},
       2},
      {"action order: one use gives the ad",
       R"({"allow_action_type":6,"force_action_order":["share","ad"]})",
       Lim(),
       [](Control& c) {
         // The pair is the use count and the last use time. Count 1 picks the second entry, "ad".
         // The time can be 0 because getAction reads the count without checking its day.
         c.player.Data.FuncStatusMap["settle"] = {1, 0};
       },
       {},
       6,
       {},
       4},
      {"action order: past its end, ad first",
       R"({"allow_action_type":6,"ad_first":true,"force_action_order":["share","ad"]})",
       Lim(),
       [](Control& c) {
         // Count 2 equals the length of the order, so the order no longer applies and ad_first
         // gives the ad without a draw.
         c.player.Data.FuncStatusMap["settle"] = {2, 0};
       },
       {},
       6,
       {},
       4},
      {"action order: past its end, the draw",
       R"({"allow_action_type":6,"force_action_order":["share","ad"]})",
       Lim(),
       [](Control& c) {
         // The order is used up here too, but without ad_first the draw decides: 50 is not below
         // 50, so a share is offered.
         c.player.Data.FuncStatusMap["settle"] = {2, 0};
       },
       {},
       6,
       {50},
       2},
      {"action order of a mini game counts under the bare tag",
       R"({"allow_action_type":6,"force_action_order":["ad"]})",
       Lim(),
       [](Control& c) {
         // The count is stored under "settle" while the tag is "m-settle". Count 0 picks the first
         // entry, the ad. No mini-game app list is set, so 6 passes that rule unchanged.
         c.appType = "minigame";
         c.funcTag = "m-settle";
         c.player.Data.FuncStatusMap["settle"] = {0, 0};
       },
       {},
       6,
       {},
       4},
      // Per-address actions.
      {"address action wins unmasked",
       R"({"allow_action_type":1,"ip_action":{"1.2.3.4":20}})",
       Lim(),
       [](Control& c) { c.ClientIP = "1.2.3.4"; },
       {},
       1,
       {},
       20},
      {"address action does not beat an empty set",
       R"({"allow_action_type":4,"ip_action":{"1.2.3.4":2}})",
       "{}",
       [](Control& c) { c.ClientIP = "1.2.3.4"; },
       {},
       0,
       {},
       0,
       1},
      {"other address",
       R"({"allow_action_type":1,"ip_action":{"1.2.3.4":20}})",
       Lim(),
       [](Control& c) { c.ClientIP = "1.2.3.5"; },
       {},
       1,
       {},
       1},
      // Share kinds.
      {"friend first", R"({"allow_action_type":11})", Lim(), none, {}, 11, {}, 8},
      {"group disabled on the channel",
       R"({"allow_action_type":3})",
       Lim(R"("disable_group_channelds":["ch1"])"),
       none,
       {},
       3,
       {},
       1},
      {"app shares to groups only",
       R"({"allow_action_type":3})",
       Lim(R"("app_share_group_ids":["wx1"])"),
       none,
       {},
       3,
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One Control serves both calls below. Both are const methods, so the first leaves the
    // counters as the second needs them.
    Control ctl = Make(c.func, c.lim);
    c.request(ctl);
    {
      // The inner block ends this script before the next is installed. Otherwise its destructor
      // would run last and clear the hook too late.
      ScriptedDraws draws(c.allow_draws);
      EXPECT_EQ(ctl.getAllowActions(), c.allowed);
      EXPECT_EQ(draws.left(), 0u);
    }
    // Capturing starts after the direct getAllowActions call, so only the warning written inside
    // getAction is counted: 1 and not 2.
    log::CaptureForTest cap;
    ScriptedDraws draws(c.action_draws);
    EXPECT_EQ(ctl.getAction(), c.action);
    EXPECT_EQ(draws.left(), 0u);
    // No text list or other range is drawn from here; the decisions use percent draws with bound
    // 100.
    for (int64_t bound : draws.bounds()) EXPECT_EQ(bound, 100);
    // The text has to match the log message in getAllowActions exactly, or the expected warnings
    // are not found.
    EXPECT_EQ(CountLines(cap, "埋点只可看广告，但该渠道未添加到可看广告列表中，请检查"),
              c.warnings);
  }
}

// An empty script means that no draw may happen; a single value means exactly one draw must.
TEST_F(ControllerTest, CanWatchADDrawsOnlyAtOrAboveTheLevel) {
  struct Case {
    int32_t recharge, no_ad, prob;
    std::vector<int64_t> draws;
    bool want;
  };
  // A no_ad of 0 or a recharge of 2 under level 3 answers at once. At level 3 with 40 percent, 39
  // wins and 40 loses. Probabilities 0 and 100 still use a draw, so a script without one would
  // fail.
  const Case cases[] = {
      {9, 0, 0, {}, true},     {2, 3, 0, {}, true},   {3, 3, 40, {39}, true},
      {3, 3, 40, {40}, false}, {7, 3, 0, {0}, false}, {7, 3, 100, {99}, true},
  };
  for (const auto& c : cases) {
    ScriptedDraws draws(c.draws);
    EXPECT_EQ(canWatchAD(c.recharge, c.no_ad, c.prob), c.want) << c.recharge << " " << c.no_ad;
    EXPECT_EQ(draws.left(), 0u);
  }
}

TEST_F(ControllerTest, ReportShareTable) {
  // request prepares the Control, and check looks at the player data after the report. An empty
  // want stands for success.
  struct Case {
    const char* name;
    std::string func;
    std::string lim;
    std::function<void(Control&)> request;
    int32_t result;
    uint8_t action;
    std::vector<int64_t> draws;
    errors::Error want;
    std::function<void(const players::PlayerData&)> check;
  };
  auto none = [](Control&) {};
  // Compares the whole record with a fresh one, so a change to any counter that PlayerData's
  // equality covers fails the case.
  auto nothing = [](const players::PlayerData& d) { EXPECT_EQ(d, players::PlayerData{}); };
  auto rejects = [](int32_t n) {
    return [n](const players::PlayerData& d) { EXPECT_EQ(d.ShareRejectCount, n); };
  };
  // Reject counts 0 and 1 are rejected without a draw. Counts 2, 3 and 4 draw with chances of 60,
  // 70 and 80 percent, and from 5 on the share is accepted.
  const std::string window = R"({"start_prob":40,"prob_step":10,"reject_limit":{"min":2,"max":5}})";
  const std::string levels = R"({"start_prob":40})";
  // Fission counts 0 to 10 are level 1, which rejects below one rejection and draws below three.
  // The 15 extra percent belongs to player level 2, a different number from the fission level.
  const std::string level_lim =
      R"({"level_fission":{"1":{"min":0,"max":10}},"level_min_reject":{"1":1},"level_max_reject":{"1":3},"level_extra_prob":{"2":15}})";
  // Captures n by value, since the returned function runs long after this call has ended.
  auto with_rejects = [](int32_t n) {
    return [n](Control& c) { c.player.Data.ShareRejectCount = n; };
  };
  const Case cases[] = {
      {"failed share", window, "{}", none, -1, 2, {}, errs::ShareFailed, nothing},
      {"friend accepted, never rejected",
       window,
       "{}",
       [](Control& c) { c.ReportMethod = 8; },
       1,
       8,
       {},
       {},
       [](const players::PlayerData& d) {
         // With no earlier rejections the window would reject for certain, so these counts show
         // that an accepted friend share skips it. The first share of the day also raises the day
         // count.
         EXPECT_EQ(d.TodayShareToFriend, 1);
         EXPECT_EQ(d.ShareToFriend, 1);
         EXPECT_EQ(d.ShareToFriendDays, 1);
       }},
      {"start probability 0 never rejects",
       R"({"start_prob":0,"reject_limit":{"min":5}})",
       "{}",
       none,
       1,
       2,
       {},
       {},
       rejects(0)},
      {"start probability 100 never rejects",
       R"({"start_prob":100,"reject_limit":{"min":5}})",
       "{}",
       none,
       1,
       2,
       {},
       {},
       rejects(0)},
      {"iOS system share never rejected",
       window,
       "{}",
       [](Control& c) {
         // This must equal the whole iOS platform value. Together with IsSysShare it skips a
         // window that would otherwise reject at count 0.
         c.platform = 11;
         c.IsSysShare = 1;
       },
       1,
       2,
       {},
       {},
       rejects(0)},
      {"iOS bit alone is not the iOS platform value",
       window,
       "{}",
       [](Control& c) {
         // Platform 1 is not equal to that value, so the system share flag does not help, and the
         // count of 0 is below the minimum of 2.
         c.platform = 1;
         c.IsSysShare = 1;
       },
       1,
       2,
       {},
       errs::ShareReject,
       rejects(1)},
      {"window: below min rejects for certain",
       window,
       "{}",
       with_rejects(1),
       1,
       2,
       {},
       errs::ShareReject,
       rejects(2)},
      {"window: below max, draw at the probability rejects",
       window,
       "{}",
       with_rejects(2),
       1,
       2,
       {60},
       errs::ShareReject,
       rejects(3)},
      {"window: below max, draw under the probability accepts",
       window,
       "{}",
       with_rejects(4),
       1,
       2,
       {79},
       {},
       rejects(0)},
      {"window: at max accepts", window, "{}", with_rejects(5), 1, 2, {}, {}, rejects(0)},
      {"levels: below the level's min rejects",
       levels,
       level_lim,
       with_rejects(0),
       1,
       1,
       {},
       errs::ShareReject,
       rejects(1)},
      {"levels: below the level's max draws, player level adds",
       levels,
       level_lim,
       [](Control& c) {
         // Two rejections lie between the level's minimum of 1 and maximum of 3, so a draw is
         // made. The chance is 40 + 15 = 55, and 54 is just under it.
         c.player.Data.ShareRejectCount = 2;
         c.PlayerLevel = 2;
       },
       1,
       1,
       {54},
       {},
       rejects(0)},
      {"levels: draw at the probability rejects",
       levels,
       level_lim,
       [](Control& c) {
         // The same state as the case before, with the draw moved from 54 to 55: the first losing
         // value.
         c.player.Data.ShareRejectCount = 2;
         c.PlayerLevel = 2;
       },
       1,
       1,
       {55},
       errs::ShareReject,
       rejects(3)},
      {"levels: another level has no table",
       levels,
       level_lim,
       [](Control& c) { c.player.Data.FissionUserShareCount = 11; },
       1,
       1,
       {},
       {},
       rejects(0)},
      {"timeline counted once a day for its day count",
       "{}",
       "{}",
       [](Control& c) {
         // One timeline share today already, so the day count must stay at 4 while today's count
         // and the lifetime count go up.
         c.ReportMethod = 1;
         c.player.Data.TodayShareToTimeline = 1;
         c.player.Data.ShareToTimelineDays = 4;
         // Set so that the check can see an accepted share put it back to 0.
         c.player.Data.ShareRejectCount = 3;
       },
       1,
       1,
       {},
       {},
       [](const players::PlayerData& d) {
         EXPECT_EQ(d.TodayShareToTimeline, 2);
         EXPECT_EQ(d.ShareToTimeline, 1);
         EXPECT_EQ(d.ShareToTimelineDays, 4);
         EXPECT_EQ(d.ShareRejectCount, 0);
       }},
      {"group with award: award shares and fission count",
       R"({"is_award":true})",
       "{}",
       [](Control& c) {
         // Starts from 6 to show that the lifetime award count goes on from its old value, while
         // the counters for today start at 0.
         c.ReportMethod = 2;
         c.player.Data.FissionUserShareCount = 6;
       },
       1,
       2,
       {},
       {},
       [](const players::PlayerData& d) {
         EXPECT_EQ(d.TodayShareToGroup, 1);
         EXPECT_EQ(d.ShareToGroup, 1);
         EXPECT_EQ(d.ShareToGroupDays, 1);
         EXPECT_EQ(d.TodayAwardShares, 1);
         // This count feeds limit->Level, so an awarded share can move the player to another level
         // for later decisions.
         EXPECT_EQ(d.FissionUserShareCount, 7);
       }},
      {"method without a kind counts no kind",
       "{}",
       "{}",
       [](Control& c) { c.ReportMethod = 4; },
       1,
       4,
       {},
       {},
       nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control ctl = Make(c.func, c.lim);
    c.request(ctl);
    // Installed after the request is prepared and just before the report, so the script covers
    // reportShare alone.
    ScriptedDraws draws(c.draws);
    EXPECT_EQ(ctl.reportShare(c.result, c.action), c.want);
    EXPECT_EQ(draws.left(), 0u);
    // Runs on rejected and failed reports too, which is how the cases show that a rejection
    // changes the reject count.
    c.check(ctl.player.Data);
  }
}

TEST_F(ControllerTest, ReportAD) {
  struct Case {
    std::string app_type;
    int32_t result;
    errors::Error want;
  };
  // Results other than 1 must leave the record as new, even though the function point awards ads.
  // Only -1 counts as closed by the player; 0 and 2 both mean no ad.
  for (const auto& c : std::vector<Case>{
           {"wx", 0, errs::NoAD}, {"wx", 2, errs::NoAD}, {"app", -1, errs::CloseAD}}) {
    Control ctl = Make(R"({"is_award_ad":true})", "{}");
    ctl.appType = c.app_type;
    EXPECT_EQ(ctl.reportAD(c.result, "whatever"), c.want);
    EXPECT_EQ(ctl.player.Data, players::PlayerData{});
  }

  Control app = Make(R"({"is_award_ad":true})", "{}");
  app.appType = "app";
  // One app ad is already counted today, so this report is the second and must not add a day.
  app.player.Data.TodayAppAD = 1;
  ASSERT_FALSE(app.reportAD(1, ""));
  EXPECT_EQ(app.player.Data.TodayAppAD, 2);
  EXPECT_EQ(app.player.Data.AppAD, 1);
  EXPECT_EQ(app.player.Data.AppADDays, 0);  // not the first today
  // The general counter stays at 0, because an "app" report has counters of its own.
  EXPECT_EQ(app.player.Data.TodayAD, 0);
  EXPECT_EQ(app.player.Data.TodayAwardAds, 1);
  // Comes from the pinned clock, so the exact time can be compared.
  EXPECT_EQ(app.player.Data.UpdateTime.String(), "2024-03-05 10:00:00");

  // A mini game uses the general ad counters. This is the first ad today, so the day count goes
  // up, and without is_award_ad the award count stays at 0.
  Control mini = Make("{}", "{}");
  mini.appType = "minigame";
  ASSERT_FALSE(mini.reportAD(1, ""));
  EXPECT_EQ(mini.player.Data.TodayAD, 1);
  EXPECT_EQ(mini.player.Data.AD, 1);
  EXPECT_EQ(mini.player.Data.ADDays, 1);
  EXPECT_EQ(mini.player.Data.TodayAwardAds, 0);
}

TEST_F(ControllerTest, RejectMessages) {
  struct Case {
    const char* name;
    std::string func;
    std::string lim;
    int32_t round;
    uint8_t action;
    std::vector<int64_t> draws;
    std::string want;
  };
  // A list of three makes rounds 0 to 2 valid indexes; round 3 and round -1 have to draw.
  const std::string three = R"({"reject_msg":["a","b","c"]})";
  // The function point's texts come before the limit's, and the timeline text before both, but
  // only for action 1. With round 3 the scripted draw of 1 picks "b"; with round -1 the draw of 2
  // picks "c".
  const Case cases[] = {
      {"timeline text", three, R"({"reject_msg_timeline":"tl"})", 0, 1, {}, "tl"},
      {"timeline text only for the timeline",
       three,
       R"({"reject_msg_timeline":"tl"})",
       0,
       2,
       {},
       "a"},
      {"by game round", three, "{}", 2, 2, {}, "c"},
      {"round past the texts draws", three, "{}", 3, 2, {1}, "b"},
      {"negative round draws", three, "{}", -1, 2, {2}, "c"},
      {"the limit's texts", "{}", R"({"reject_msg":["x","y"]})", 1, 2, {}, "y"},
      {"no texts", "{}", "{}", 0, 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control ctl = Make(c.func, c.lim);
    ctl.GameRound = c.round;
    ScriptedDraws draws(c.draws);
    EXPECT_EQ(ctl.GetRejectMsg(c.action), c.want);
    EXPECT_EQ(draws.left(), 0u);
    // The bound is the number of texts. The case with two texts never draws, because round 1 is a
    // valid index there.
    for (int64_t bound : draws.bounds()) EXPECT_EQ(bound, 3);
  }
}

TEST_F(ControllerTest, ReachedFuncLimitKeepsTheFunctionsDay) {
  // status is the stored use before the call, want_count the count left after it, and saved
  // whether a row must have been written.
  struct Case {
    const char* name;
    std::string func;
    int32_t recharge;
    players::FuncStatus status;
    bool want;
    int32_t want_count;
    bool saved;
  };
  // One second before midnight against midnight itself: the two times are a second apart but fall
  // on different local days.
  const int64_t yesterday = Unix("2024-03-04 23:59:59");
  const int64_t today = Unix("2024-03-05 00:00:00");
  const int64_t now = Unix("2024-03-05 10:00:00");
  // A count of 5 from yesterday is above the limit of 3, yet the new day sets it to 0 before the
  // limit is tested. For a recharging player, 3 uses are below a VIP limit of 5, while a VIP limit
  // of 0 falls back to 3.
  const Case cases[] = {
      {"used up today", R"({"daily_limit":3})", 0, {3, today}, true, 3, false},
      {"below the limit", R"({"daily_limit":3})", 0, {2, today}, false, 2, false},
      {"last used yesterday: new day, saved",
       R"({"daily_limit":3})",
       0,
       {5, yesterday},
       false,
       0,
       true},
      {"no status yet: new day, saved", R"({"daily_limit":1})", 0, {0, 0}, false, 0, true},
      {"VIP limit for recharged players",
       R"({"daily_limit":3,"daily_limit_vip":5})",
       1,
       {3, today},
       false,
       3,
       false},
      {"VIP limit 0 keeps the normal one",
       R"({"daily_limit":3,"daily_limit_vip":0})",
       1,
       {3, today},
       true,
       3,
       false},
      {"no limit", R"({"daily_limit":0})", 0, {9, today}, false, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    Control ctl = Make(c.func, "{}");
    ctl.RechargeLevel = c.recharge;
    // For a time of 0 the entry is left out altogether, so the call has to create it; the at()
    // below would throw if it did not.
    if (c.status.LastTime != 0) ctl.player.Data.FuncStatusMap["settle"] = c.status;
    EXPECT_EQ(ctl.reachedFuncLimit(), c.want);
    const auto& st = ctl.player.Data.FuncStatusMap.at("settle");
    EXPECT_EQ(st.Val, c.want_count);
    if (c.saved) {
      EXPECT_EQ(st.LastTime, now);
      players::PlayerData stored;
      // Decodes the stored row instead of trusting the Control in memory, which would look the
      // same if the save had failed.
      ASSERT_FALSE(stored.UnmarshalJSON(StoredData("o1")));
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(stored.FuncStatusMap.at("settle"), (players::FuncStatus{0, now}));
    } else {
      // On the same day there is nothing to change, and no row may appear.
      EXPECT_EQ(StoredData("o1"), "<none>");
    }
  }
}

TEST_F(ControllerTest, ReachedFuncLimitNeverSavesARecordWhoseReadFailed) {
  // A stored document that does not decode: the read fails, the record must
  // not replace the row.
  const std::string doc = R"({"t_ad":"corrupt","stt":17})";
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES "
                          "('m1','o2',?,'2024-03-04 08:00:00')",
                          doc)
                   .second);
  Control ctl = Make(R"({"daily_limit":2})", "{}");
  ctl.player = players::Player("m1", "o2");
  // The read has to report an error and leave the record unsaveable; without that, the call below
  // would take the saving path and prove nothing.
  ASSERT_TRUE(ctl.player.GetPlayerData(500ms));
  ASSERT_FALSE(ctl.player.Saveable());
  // The new day still starts in memory: 0 uses against a limit of 2 is not reached.
  EXPECT_FALSE(ctl.reachedFuncLimit());
  EXPECT_EQ(ctl.player.Data.FuncStatusMap.at("settle").Val, 0);
  // The row must hold the same text as before, even though it cannot be decoded.
  EXPECT_EQ(StoredData("o2"), doc);
}

TEST_F(ControllerTest, ConstructControl) {
  // The platform numbers are bit sets: 3 covers 1 and 2, and 12 covers 4 and 8. "settle" and
  // "m-settle" of m1 thus have no platform in common. m2 gets a function point but no limit row.
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO func (`mch_id`,`tag`,`conf`) VALUES "
                          "('m1','settle','{\"platform\":3,\"opt_channels\":[\"off\"]}'),"
                          "('m1','m-settle','{\"platform\":12,\"remark\":\"mini\"}'),"
                          "('m2','settle','{\"platform\":15}')")
                   .second);
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO `limit` (`mch_id`,`conf`) VALUES ('m1','{\"daily_ad\":7}')")
                   .second);
  // Saved as a real row, so the count of 2 checked further down shows that ConstructControl read
  // the player.
  players::Player stored("m1", "o1");
  stored.Data.TodayAD = 2;
  ASSERT_FALSE(stored.Save());

  struct Case {
    const char* name;
    std::string mch, app_type, tag, channel;
    int32_t platform;
    errors::Error cause;
    std::string text;
  };
  // The cases fail at successive steps: the function point lookup, the channel check, then the
  // limit. Platform 4 is not in 3, and platform 1 is not in 12, which shows that the mini game was
  // looked up under "m-settle".
  const Case cases[] = {
      {"unknown tag", "m1", "app", "nope", "", 1, errs::UnknownFuncTag,
       "appType:app funcTag:nope: func not be found: unknown func tag"},
      {"platform disabled", "m1", "app", "settle", "", 4, errs::PlatformDisabled,
       "appType:app funcTag:settle: func disable in the platform: this func tag have been "
       "disabled on the platform"},
      {"mini game looks under m-", "m1", "minigame", "settle", "", 1, errs::PlatformDisabled,
       "appType:minigame funcTag:m-settle: func disable in the platform: this func tag have been "
       "disabled on the platform"},
      {"channel disabled", "m1", "app", "settle", "off", 1, errs::ChannelDisabled,
       "this func tag have been disabled on the channel"},
      {"no limit", "m2", "app", "settle", "", 1, errs::System,
       "the merchant limit not be found: system errs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctl, err] =
        ConstructControl(c.mch, "o1", c.app_type, c.tag, "wx1", c.channel, c.platform, 0);
    // Cause gives the base error that callers compare with, while the text below keeps the app
    // type, the tag and the lookup's own message.
    EXPECT_EQ(errors::Cause(err), c.cause);
    EXPECT_EQ(err.Text(), c.text);
  }

  // Platform 4 is within the 12 of "m-settle" but not within the 3 of "settle", so success already
  // shows which row was used; the remark confirms it.
  auto [mini, err] = ConstructControl("m1", "o1", "minigame", "settle", "wx1", "ch1", 4, 2);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(mini.mchID, "m1");
  EXPECT_EQ(mini.funcTag, "m-settle");
  // The prefix is added for the rule lookup and taken off again for the use count.
  EXPECT_EQ(mini.CounterKey(), "settle");
  EXPECT_EQ(mini.platform, 4);
  EXPECT_EQ(mini.appType, "minigame");
  EXPECT_EQ(mini.funCfg->Remark, "mini");
  EXPECT_EQ(mini.limit->DailyAD, 7);
  EXPECT_EQ(mini.player.Data.TodayAD, 2);
  EXPECT_EQ(mini.AppID, "wx1");
  EXPECT_EQ(mini.ChannelID, "ch1");
  EXPECT_EQ(mini.ReportMethod, 2);

  // A player without a row: a warning, and the request goes on.
  log::CaptureForTest cap;
  auto [fresh, fresh_err] = ConstructControl("m1", "o-new", "app", "settle", "wx1", "", 1, 0);
  ASSERT_FALSE(fresh_err);
  EXPECT_EQ(fresh.player.Data, players::PlayerData{});
  // Exactly one warning is expected, with the missing row as its cause; the request itself returns
  // no error.
  EXPECT_EQ(CountLines(cap, R"("msg":"get player failed","error":"sql: no rows in result set")"),
            1u);
}

}  // namespace
}  // namespace sharesrv::share
