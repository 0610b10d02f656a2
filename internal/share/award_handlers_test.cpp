/*
 * Drives the award handlers against a Redis server and a prop service that records each grant,
 * both reached through the shared Env. A typical test stores what the player may claim, calls a
 * handler and then checks the answer, what is left in Redis, the grants and, for shake, the log
 * rows. Env, the clock and the installed AwardServices are process-wide, so a test that swaps the
 * services must install Env's again before it ends. Later tests make the prop service refuse, hang
 * or vanish, take Redis away, and race many claims for the same award.
 */
#include "internal/share/award_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/config.h"
#include "internal/share/award_claims.h"
#include "internal/share/award_dispatch.h"
#include "internal/share/award_test_env.h"
#include "internal/share/clients/clients.h"
#include "internal/share/clients/test_config.h"
#include "internal/share/shake_claims.h"
#include "libs/utils/rand.h"
#include "pkg/time/clock.h"
#include "testing/harness/wait.h"
#include "testing/platform/platform.h"
#include "testing/platform/registry_env.h"

namespace sharesrv::share {
namespace {

using awardtest::Env;
using awardtest::Logged;
using Entries = std::vector<std::pair<int32_t, int64_t>>;

// 2024-03-05 14:07:09 local time.
time::TimePoint Pinned() {
  // The tm fields count years from 1900 and months from 0, so 124 and 2 mean March 2024. The -1 in
  // tm_isdst lets mktime work out daylight saving for the machine's zone, so the local time reads
  // 14:07:09 wherever the tests run.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return time::Clock::from_time_t(std::mktime(&tm));
}

// Every test starts with a reset Env and a clock fixed at Pinned(), which makes the dated Redis
// keys and the row's time text predictable.
class AwardHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().Reset();
    time::SetNowForTest([] { return Pinned(); });
  }
  // The clock override is process-wide, so it is removed here; otherwise later tests in the same
  // binary would keep running at the pinned time.
  void TearDown() override { time::SetNowForTest(nullptr); }

  // The fixed fields show up again in the expected results: "group" in the ext of each share
  // grant, "wxapp" and "ch9" in the shake row.
  static api::RequestAward Req(std::string func, std::string open_id, std::string custom = "") {
    api::RequestAward r;
    r.Func = std::move(func);
    r.OpenID = std::move(open_id);
    r.Custom = std::move(custom);
    r.MchID = "1001";
    r.ShareType = "group";
    r.AppID = "wxapp";
    r.ChannelID = "ch9";
    return r;
  }
  static Env& env() { return Env::Get(); }
  // PropsJSON gives "null" when there are no props and {"15":0} for a grant of zero, so the tables
  // can tell these two outcomes apart.
  static std::string Props(const AwardResult& r) { return PropsJSON(r.props); }
};

// Shake ---------------------------------------------------------------------

TEST_F(AwardHandlers, ShakeTable) {
  // The date in the key is the pinned day; the handler uses today's date when the request carries
  // none.
  const std::string kKey = "shake_award_2024-03-05";
  struct Case {
    const char* name;
    std::string custom;
    std::string stored;  // the player's slots; empty: none
    int32_t code;
    std::string msg;
    std::string props;
    std::string after;  // the slots afterwards; "=" unchanged
    Entries granted;    // empty: no grant
    // True when the claim itself went through, which is not the same as a grant: the slot whose
    // prop id is -1 grants nothing but still gets its time mark and its row.
    bool time_and_row;
  };
  // A slot reads type, count, claimed mark, begin, end. Slot 2 is type 0, which grants prop 15;
  // slot 3 is type 7, which grants prop 16 with the count cut to 50, so its 80 becomes 50 both in
  // the grant and in the stored text.
  const std::string three = R"({"2":[0,100,0,1,2],"3":[7,80,0,10,20]})";
  const Case cases[] = {
      {"empty custom",
       "",
       three,
       100008,
       "missing required parameters, please refer to the document",
       "null",
       "=",
       {},
       false},
      {"bad escape",
       "shake_index=%zz&ver=2",
       three,
       100005,
       "invalid parameters, please refer to the document",
       "null",
       "=",
       {},
       false},
      {"no index", "ver=2", three, 100008, "shake index was empty", "null", "=", {}, false},
      {"index 0",
       "shake_index=0&ver=2",
       three,
       100008,
       "shake index was empty",
       "null",
       "=",
       {},
       false},
      {"ver 1 server 0",
       "shake_index=2&ver=1&server_id=0&room_id=3",
       three,
       100008,
       "server id was empty",
       "null",
       "=",
       {},
       false},
      {"no room",
       "shake_index=2&server_id=4",
       three,
       100008,
       "room id was empty",
       "null",
       "=",
       {},
       false},
      {"ver 2 waives server and room",
       "shake_index=2&ver=2",
       three,
       0,
       "",
       R"({"15":100})",
       R"({"2":[0,100,1,1,2],"3":[7,80,0,10,20]})",
       {{15, 100}},
       true},
      {"voucher capped",
       "shake_index=3&server_id=4&room_id=5",
       three,
       0,
       "",
       R"({"16":50})",
       R"({"2":[0,100,0,1,2],"3":[7,50,1,10,20]})",
       {{16, 50}},
       true},
      {"prop id -1 grants nothing",
       "shake_index=1&ver=2",
       R"({"1":[1,3,0,0,0]})",
       0,
       "",
       "null",
       R"({"1":[1,3,1,0,0]})",
       {},
       true},
      {"already claimed",
       "shake_index=2&ver=2",
       R"({"2":[0,100,1,1,2]})",
       0,
       "",
       "null",
       "=",
       {},
       false},
      {"no slot of the index", "shake_index=9&ver=2", three, 0, "", "null", "=", {}, false},
      {"no slots at all", "shake_index=2&ver=2", "", 0, "", "null", "", {}, false},
      {"prop type outside the table",
       "shake_index=2&ver=2",
       R"({"2":[6,1,0,0,0]})",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
      {"negative prop type",
       "shake_index=2&ver=2",
       R"({"2":[-1,1,0,0,0]})",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
      {"broken JSON",
       "shake_index=2&ver=2",
       R"({"2":[0,100,0,1,2],"3":[7,)",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
      {"three-element slot",
       "shake_index=2&ver=2",
       R"({"2":[0,100,0]})",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
      {"slot element not an integer",
       "shake_index=2&ver=2",
       R"({"2":[0,1.5,0,1,2]})",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
      {"slot element out of range",
       "shake_index=2&ver=2",
       R"({"2":[0,99999999999999999999,0,1,2]})",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
      {"slots not an object",
       "shake_index=2&ver=2",
       R"([[0,1,0,0,0]])",
       100001,
       "system errs",
       "null",
       "=",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each case resets by itself; otherwise the grants and
    // rows of earlier cases would be counted again.
    env().Reset();
    // A case with no stored text leaves the field missing rather than empty. Cmd reads a missing
    // field back as an empty string, which is why that case expects "" afterwards.
    if (!c.stored.empty()) env().Cmd({"HSET", kKey, "77", c.stored});
    AwardResult r = awardShake(Req("shake_in_game", "77", c.custom));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(Props(r), c.props);
    // With "=" the field must hold exactly the text stored before. This proves for the refused and
    // malformed cases that the claim was not partly written.
    EXPECT_EQ(env().Cmd({"HGET", kKey, "77"}), c.after == "=" ? c.stored : c.after);
    auto grants = env().Grants();
    if (c.granted.empty()) {
      EXPECT_TRUE(grants.empty());
    } else {
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_EQ(grants[0].entries, c.granted);
      EXPECT_EQ(grants[0].op_type, "box");
      EXPECT_EQ(grants[0].user_id, 77u);
      EXPECT_EQ(grants[0].ext.at(0), "shake");
      EXPECT_EQ(grants[0].ext.at(1), "group");
      EXPECT_EQ(grants[0].ext.at(2), "0");
    }
    auto rows = env().Rows();
    if (c.time_and_row) {
      EXPECT_EQ(env().Cmd({"HGET", "shake_time_2024-03-05", "77"}),
                std::to_string(time::UnixSeconds(Pinned())));
      // The time key lives for a day, 86400 seconds. The lower bound leaves 400 seconds for a slow
      // run between the write and this read.
      int ttl = std::stoi(env().Cmd({"TTL", "shake_time_2024-03-05"}));
      EXPECT_GT(ttl, 86000);
      EXPECT_LE(ttl, 86400);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Table, "lucky_shake");
    } else {
      // Requests that claim nothing must leave no trace, so neither the time key nor a row may
      // exist, even when the answer code is 0 as for a repeated claim.
      EXPECT_EQ(env().Cmd({"EXISTS", "shake_time_2024-03-05"}), "0");
      EXPECT_TRUE(rows.empty());
    }
  }
}

// The request names server_id twice, 4 and then 9, and the row must carry 4: the first value of a
// repeated parameter counts.
TEST_F(AwardHandlers, ShakeRowAndLogs) {
  env().Cmd({"HSET", "shake_award_2024-03-05", "77", R"({"3":[7,80,0,10,20]})"});
  log::CaptureForTest cap;
  AwardResult r =
      awardShake(Req("shake_in_game", "77", "shake_index=3&server_id=4&room_id=5&server_id=9"));
  ASSERT_EQ(r.code, 0);
  // The warning names the count as stored, 80, while the row below carries the capped 50 that was
  // really granted.
  EXPECT_TRUE(Logged(cap, "[摇一摇]礼券警告,用户：77,操作类型：7,数量：80"));
  auto rows = env().Rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::map<std::string, std::string> want{
      {"appid", "wxapp"},   {"channelid", "ch9"}, {"action", "ok"},
      {"userid", "77"},     {"server_id", "4"},   {"room_id", "5"},
      {"shake_index", "3"}, {"prop_type", "7"},   {"prop_count", "50"},
      {"prop_begin", "10"}, {"prop_end", "20"},   {"time", "2024-03-05 14:07:09"},
  };
  EXPECT_EQ(rows[0].Data, want);

  // A second claim of the slot: the repeated-request entry, nothing granted.
  AwardResult again = awardShake(Req("shake_in_game", "77", "shake_index=3&server_id=4&room_id=5"));
  EXPECT_EQ(again.code, 0);
  // A repeated claim answers code 0 just as a granted one does; only the absent props tell the
  // caller that nothing was given.
  EXPECT_FALSE(again.props);
  EXPECT_TRUE(Logged(cap, "[摇一摇]ZARN道具操作失败,用户：77,重复请求奖励"));
  EXPECT_EQ(env().Grants().size(), 1u);

  // Slot 8 was never stored, so this takes the "no award information" entry instead of the one for
  // a slot already marked as claimed.
  awardShake(Req("shake_in_game", "77", "shake_index=8&ver=2"));
  EXPECT_TRUE(Logged(cap, "[摇一摇]ZARN道具操作失败,用户：77,没有奖励信息重复请求"));
}

// The date parameter goes into the key names without being reformatted: 20240305 leads to
// shake_award_20240305 and shake_time_20240305, not to the dashed form used for today.
TEST_F(AwardHandlers, ShakeDateUsedAsGiven) {
  env().Cmd({"HSET", "shake_award_20240305", "77", R"({"2":[0,5,0,0,0]})"});
  EXPECT_FALSE(
      awardShake(Req("shake_in_game", "77", "shake_index=2&ver=2")).props);  // today's key: nothing
  AwardResult r = awardShake(Req("shake_in_game", "77", "shake_index=2&ver=2&date=20240305"));
  EXPECT_EQ(PropsJSON(r.props), R"({"15":5})");
  EXPECT_EQ(env().Cmd({"HGET", "shake_time_20240305", "77"}),
            std::to_string(time::UnixSeconds(Pinned())));
}

TEST_F(AwardHandlers, ShakeSlotKeepsOtherSlotsAsRead) {
  // Every other byte is written back as read: blanks, escapes, number texts,
  // odd members.
  env().Cmd({"HSET", "shake_award_2024-03-05", "77",
             R"({"1":[3,2,1,0,0], "2" : [0, 10,0,5,6], "x":"keep\u00e9", "4":[1,2.50,3,4,5,6]})"});
  ASSERT_EQ(awardShake(Req("shake_in_game", "77", "shake_index=2&ver=2")).code, 0);
  // Only the claimed slot's array is written anew, so "[0, 10,0,5,6]" loses its blank and gets its
  // mark, while the blanks around the colon before it and the oddly shaped slot 4 stay as they
  // were.
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "77"}),
            R"({"1":[3,2,1,0,0], "2" : [0,10,1,5,6], "x":"keep\u00e9", "4":[1,2.50,3,4,5,6]})");
}

// Claims of different slots of one player never fail each other, and each
// changes only its own slot's bytes.
TEST_F(AwardHandlers, FiftySlotsOfOnePlayerClaimedAtOnce) {
  constexpr int kSlots = 50;
  // The note holds a comma and a closing brace inside a string. Code that looked for the slot by
  // counting brackets or commas without regard to strings would go astray here.
  std::string text = "{ \"note\": \"a, b}\" ,";
  std::string want = text;
  // Each slot's count equals its index, so a thread can tell its own award from another's. Slot 7
  // is stored as "7":[0, 7,0,1,2] and must end as "7":[0,7,1,1,2], without the blank and with the
  // mark set.
  for (int i = 1; i <= kSlots; ++i) {
    std::string n = std::to_string(i);
    text += " \"" + n + "\":[0, " + n + ",0,1,2]" + (i < kSlots ? "," : " }");
    want += " \"" + n + "\":[0," + n + ",1,1,2]" + (i < kSlots ? "," : " }");
  }
  env().Cmd({"HSET", "shake_award_2024-03-05", "77", text});
  env().Connect(30);  // 50 grants at once may queue at the stand-in on a slow machine
  // The threads spin on this flag until all of them exist; without it the early ones would finish
  // before the last were started and the claims would hardly overlap.
  std::atomic<bool> go{false};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= kSlots; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the other
    // locals are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      AwardResult r =
          awardShake(Req("shake_in_game", "77", "shake_index=" + std::to_string(i) + "&ver=2"));
      EXPECT_EQ(r.code, 0) << i << " " << r.msg;
      if (r.props && r.props->at(15) == i) granted.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), kSlots);
  EXPECT_EQ(env().Grants().size(), static_cast<size_t>(kSlots));
  EXPECT_EQ(env().Rows().size(), static_cast<size_t>(kSlots));
  // Comparing the whole text shows that no claim overwrote another's mark: a claim that wrote back
  // a stale copy of the field would set some other slot's mark to 0 again.
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "77"}), want);
}

// Money tree and stage doubling --------------------------------------------

TEST_F(AwardHandlers, MoneyTreeTable) {
  struct Case {
    const char* name;
    std::string open_id;
    // No value means the field is missing, as opposed to a field holding an empty string. Both
    // answer "no award".
    std::optional<std::string> stored;
    int32_t code;
    std::string msg;
    std::string props;
    std::string after;  // the field afterwards ("" gone)
  };
  // The pair "0" and "00" pins down an edge: "0" counts as no award and stays stored, while "00"
  // is claimed as the number 0, so its field is deleted and a grant of zero beans is sent.
  const Case cases[] = {
      {"beans", "42", "500", 0, "", R"({"15":500})", ""},
      {"zero", "42", "0", 5000004, "no award", "null", "0"},
      {"empty value", "42", "", 5000004, "no award", "null", ""},
      {"missing", "42", std::nullopt, 5000004, "no award", "null", ""},
      {"00 grants 0 and deletes", "42", "00", 0, "", R"({"15":0})", ""},
      {"no open id", "", "500", 100008, "missing required parameters, please refer to the document",
       "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env().Reset();
    if (c.stored) env().Cmd({"HSET", "money_tree_share_money", c.open_id, *c.stored});
    AwardResult r = awardMoneyTree(Req("moneytree", c.open_id));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(Props(r), c.props);
    // The case without an open id stores its 500 under an empty field name, which its `after` does
    // not describe, so the field is left out of the check.
    if (!c.open_id.empty()) {
      EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", c.open_id}), c.after);
    }
    auto grants = env().Grants();
    if (c.code == 0) {
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_EQ(grants[0].op_type, "moneytree");
      EXPECT_EQ(grants[0].user_id, 42u);
      EXPECT_EQ(grants[0].ext.at(0), "double");
      EXPECT_EQ(grants[0].ext.at(1), "group");
    } else {
      EXPECT_TRUE(grants.empty());
    }
  }
}

// The stage award lies in a plain key built from the request's function name and the open id, such
// as gd_stage_double_42, so a single handler serves several functions.
TEST_F(AwardHandlers, StageTable) {
  struct Case {
    const char* func;
    std::optional<std::string> stored;  // at func + "_42"
    int32_t code;
    std::string props;
  };
  const Case cases[] = {
      {"gd_stage_double", "800", 0, R"({"15":800})"},
      {"m-sj_stage_double", "12", 0, R"({"15":12})"},
      {"sj_stage_double", "0", 5000004, "null"},
      {"gd_stage_double", std::nullopt, 5000004, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    env().Reset();
    const std::string key = std::string(c.func) + "_42";
    if (c.stored) env().Cmd({"SET", key, *c.stored});
    // A second key of the same player shows that the claim takes just the key named by the
    // request's function.
    env().Cmd({"SET", "other_42", "5"});
    AwardResult r = awardGdSjStage(Req(c.func, "42"));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(Props(r), c.props);
    // After a grant the key is gone and reads as "". Without one the stored value must still be
    // there, or "" when there was none.
    EXPECT_EQ(env().Cmd({"GET", key}), c.code == 0 ? "" : c.stored.value_or(""));
    EXPECT_EQ(env().Cmd({"GET", "other_42"}), "5");
    auto grants = env().Grants();
    ASSERT_EQ(grants.size(), c.code == 0 ? 1u : 0u);
    if (c.code == 0) {
      EXPECT_EQ(grants[0].op_type, "share");
      EXPECT_EQ(grants[0].ext.at(0), c.func);
      EXPECT_EQ(grants[0].ext.at(1), "group");
    }
  }
}

// Settlement screens ---------------------------------------------------------

TEST_F(AwardHandlers, SettleTable) {
  struct Case {
    const char* name;
    AwardResult (*handler)(const api::RequestAward&);
    std::string open_id;
    std::string custom;
    int32_t code;
    std::string msg;
    std::string props;
    std::string warning;  // info entry expected; empty: none
  };
  const std::string kMiss = "missing required parameters, please refer to the document";
  const std::string kInvalid = "invalid parameters, please refer to the document";
  const Case cases[] = {
      {"fail no custom", awardFailGiveMoney, "42", "", 100008, kMiss, "null", ""},
      {"win no open id", awardWinGiveMoney, "", "room_type=1&give=5", 100008, kMiss, "null", ""},
      {"fail parse", awardFailGiveMoney, "42", "give=%4", 100005, kInvalid, "null", ""},
      {"win parse", awardWinGiveMoney, "42", "give=%4", 100005, "params parse error", "null", ""},
      {"fail no room", awardFailGiveMoney, "42", "give=5", 100005, "room type was empty", "null",
       ""},
      {"win no room", awardWinGiveMoney, "42", "give=5", 100008, "room type was empty", "null", ""},
      {"fail room 5", awardFailGiveMoney, "42", "room_type=5&give=5", 100005, "room type was error",
       "null", ""},
      {"win room 3", awardWinGiveMoney, "42", "room_type=3&give=5", 100008, "room type was error",
       "null", ""},
      {"fail no give", awardFailGiveMoney, "42", "room_type=1", 100005, "give was empty", "null",
       ""},
      {"win no give", awardWinGiveMoney, "42", "room_type=1", 100008, "give was empty", "null", ""},
      {"fail room 4 capped", awardFailGiveMoney, "42", "room_type=4&give=70000", 0, "",
       R"({"15":60000})", "balance_give,预警，出现大于30000豆豆的客户端上报数据"},
      {"win room 0 capped", awardWinGiveMoney, "42", "room_type=0&give=2001", 0, "",
       R"({"15":2000})", "balance_give,预警，出现大于10000豆豆的客户端上报数据"},
      {"fail room 3 at cap", awardFailGiveMoney, "42", "room_type=3&give=30000", 0, "",
       R"({"15":30000})", ""},
      {"negative give", awardFailGiveMoney, "42", "room_type=2&give=-500", 0, "", R"({"15":-500})",
       ""},
      {"give not a number", awardWinGiveMoney, "42", "room_type=2&give=lots&give=9", 0, "",
       R"({"15":0})", ""},
      {"empty room type is 0", awardWinGiveMoney, "42", "room_type=&give=3000", 0, "",
       R"({"15":2000})", "balance_give,预警，出现大于10000豆豆的客户端上报数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env().Reset();
    log::CaptureForTest cap;
    // The function name is the same for both handlers, so the last ext element checked below shows
    // that it is copied from the request, not fixed by the handler.
    AwardResult r = c.handler(Req("fail_give_money", c.open_id, c.custom));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(Props(r), c.props);
    // Checks both directions: the warning appears when the amount was cut and is absent in all
    // other cases.
    EXPECT_EQ(Logged(cap, "balance_give"), !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(Logged(cap, c.warning));
    }
    auto grants = env().Grants();
    ASSERT_EQ(grants.size(), c.code == 0 ? 1u : 0u);
    if (c.code == 0) {
      EXPECT_EQ(grants[0].op_type, "share");
      EXPECT_EQ(grants[0].ext, (std::vector<std::string>{"settle", "group", "fail_give_money"}));
    }
  }
}

TEST_F(AwardHandlers, LackMoney) {
  time::SetNowForTest(nullptr);  // each draw reseeds from the clock
  std::set<int64_t> seen;
  for (int i = 0; i < 40; ++i) {
    AwardResult r = awardLackMoney(Req("lack_money", "42"));
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.msg, "ok");
    ASSERT_TRUE(r.props);
    ASSERT_EQ(r.props->size(), 1u);
    // From 3000 to 4400 in steps of 100 there are 15 possible amounts, so 40 draws that all came
    // out equal would mean the draw is stuck.
    int64_t beans = r.props->at(15);
    EXPECT_GE(beans, 3000);
    EXPECT_LE(beans, 4400);
    EXPECT_EQ(beans % 100, 0);
    seen.insert(beans);
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(awardLackMoney(Req("lack_money", "")).code, 100008);
}

// Open ids that are no user ----------------------------------------------------

TEST_F(AwardHandlers, OpenIDsOutsideTheUserRange) {
  for (std::string id : {"abc", "0", "4294967296", "-1", "+5", " 5", "99999999999"}) {
    SCOPED_TRACE(id);
    env().Reset();
    env().Cmd({"HSET", "money_tree_share_money", id, "500"});
    env().Cmd({"SET", "gd_stage_double_" + id, "500"});
    env().Cmd({"HSET", "shake_award_2024-03-05", id, R"({"2":[0,5,0,0,0]})"});
    for (auto* h : {awardMoneyTree, awardGdSjStage, awardLackMoney}) {
      // All three get the function gd_stage_double because the stage handler builds its key from
      // it; the other two answer the same code under that name.
      EXPECT_EQ(h(Req("gd_stage_double", id)).code, 100005);
    }
    EXPECT_EQ(awardShake(Req("shake_in_game", id, "shake_index=2&ver=2")).code, 100005);
    EXPECT_EQ(awardFailGiveMoney(Req("fail_give_money", id, "room_type=1&give=5")).code, 100005);
    EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", id}), "500");
    EXPECT_EQ(env().Cmd({"GET", "gd_stage_double_" + id}), "500");
    EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", id}), R"({"2":[0,5,0,0,0]})");
    EXPECT_TRUE(env().Grants().empty());
  }
  // The largest 32-bit value is still a valid user, and leading zeros are accepted, so 007 is user
  // 7.
  EXPECT_EQ(AwardUserID("4294967295"), 4294967295u);
  EXPECT_EQ(AwardUserID("007"), 7u);
}

// Failed grants ------------------------------------------------------------------

TEST_F(AwardHandlers, RefusedGrantPutsTheClaimBack) {
  env().props().SetCode(4);  // data overflow: certainly not applied
  env().Cmd({"HSET", "money_tree_share_money", "42", "500"});
  env().Cmd({"SET", "gd_stage_double_42", "800", "EX", "1000"});
  // The count of 80 lies above the cap on purpose. The claim writes 50 into the slot, so the
  // restore has to bring back the 80 that stood there, not just clear the mark.
  env().Cmd({"HSET", "shake_award_2024-03-05", "42", R"({"2":[7,80,0,1,2],"3":[0,1,0,0,0]})"});

  // The braced list runs all five handlers in order before the first check, so each claim has been
  // taken and put back by the time the loop body starts.
  for (auto r :
       {awardMoneyTree(Req("moneytree", "42")), awardGdSjStage(Req("gd_stage_double", "42")),
        awardShake(Req("shake_in_game", "42", "shake_index=2&ver=2")),
        awardFailGiveMoney(Req("fail_give_money", "42", "room_type=1&give=5")),
        awardLackMoney(Req("lack_money", "42"))}) {
    EXPECT_EQ(r.code, 5000005);
    EXPECT_EQ(r.msg, "opdata fail");
    EXPECT_FALSE(r.props);
  }
  EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", "42"}), "500");
  EXPECT_EQ(env().Cmd({"GET", "gd_stage_double_42"}), "800");
  // The claim removes the key and its expiry with it, so the restore has to set the remaining time
  // again; otherwise the award would never run out.
  EXPECT_GT(std::stoi(env().Cmd({"TTL", "gd_stage_double_42"})), 900);  // its expiry kept
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "42"}),
            R"({"2":[7,80,0,1,2],"3":[0,1,0,0,0]})");
  // The time mark and the row must not be left behind by a refused grant, or the records would
  // show an award the player never got.
  EXPECT_EQ(env().Cmd({"EXISTS", "shake_time_2024-03-05"}), "0");
  EXPECT_TRUE(env().Rows().empty());

  // The claim comes back once more, now granted.
  env().props().SetCode(0);
  // The restored claims are ordinary ones again: the same requests now succeed, and the shake slot
  // is capped afresh from its restored 80 to 50.
  EXPECT_EQ(PropsJSON(awardMoneyTree(Req("moneytree", "42")).props), R"({"15":500})");
  EXPECT_EQ(PropsJSON(awardShake(Req("shake_in_game", "42", "shake_index=2&ver=2")).props),
            R"({"16":50})");
}

// The restore goes through the claim's token: run again (a replay, or a
// restore that timed out and still arrives) it puts nothing back twice.
TEST_F(AwardHandlers, RefusedGrantRestoresOnceEvenWhenReplayed) {
  env().props().SetCode(4);
  env().Cmd({"HSET", "money_tree_share_money", "42", "500"});
  env().Cmd({"SET", "gd_stage_double_42", "800", "EX", "1000"});
  // The blank after the comma and the uncut layout are there to show that the restore brings back
  // the text as it was read.
  env().Cmd({"HSET", "shake_award_2024-03-05", "42", R"({"2":[0,30,0,1,2], "3":[0,1,0,0,0]})"});
  ASSERT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 5000005);
  ASSERT_EQ(awardGdSjStage(Req("gd_stage_double", "42")).code, 5000005);
  ASSERT_EQ(awardShake(Req("shake_in_game", "42", "shake_index=2&ver=2")).code, 5000005);
  // The tokens are used by position below, so they must come in the order of the three claims:
  // money tree, stage, shake.
  auto tokens = env().Tokens();
  ASSERT_EQ(tokens.size(), 3u);
  auto& rds = env().client();
  for (int replay = 0; replay < 2; ++replay) {
    EXPECT_EQ(RestoreHashField(rds, "money_tree_share_money", "42", 500, ClaimTokenKey(tokens[0]),
                               std::chrono::seconds(2))
                  .first,
              RestoreStatus::kAlreadyRestored);
    EXPECT_EQ(RestoreKey(rds, "gd_stage_double_42", 800, ClaimTokenKey(tokens[1]),
                         std::chrono::seconds(2))
                  .first,
              RestoreStatus::kAlreadyRestored);
    // Unlike the other two restores, this one is passed neither a slot nor an amount; the token
    // key is all it gets to find what to put back.
    EXPECT_EQ(RestoreShakeSlot(rds, "shake_award_2024-03-05", "42", ClaimTokenKey(tokens[2]),
                               std::chrono::seconds(2))
                  .first,
              RestoreStatus::kAlreadyRestored);
  }
  // The restore adds to the field, as the next test shows, so a replay that was not stopped by the
  // token would leave 1000 or more here instead of 500.
  EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", "42"}), "500");
  EXPECT_EQ(env().Cmd({"GET", "gd_stage_double_42"}), "800");
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "42"}),
            R"({"2":[0,30,0,1,2], "3":[0,1,0,0,0]})");
  for (const auto& t : tokens) {
    EXPECT_EQ(env().Cmd({"HGET", ClaimTokenKey(t), "state"}), "restored");
  }
}

TEST_F(AwardHandlers, RefusedGrantKeepsWhatTheGameWroteMeanwhile) {
  env().props().SetCode(1);
  env().props().SetHold(true);  // the refusal comes after the game's write
  env().Cmd({"HSET", "money_tree_share_money", "42", "500"});
  env().Cmd({"SET", "gd_stage_double_42", "800"});
  // The game's write needs its own thread because the handler blocks in the grant until Release.
  // Waiting for the grant to arrive guarantees that the claim has already taken the 500, so the
  // 300 is new money and not part of it.
  std::thread game([&] {
    // This test's grant, not the earlier tests' (the stand-in counts them all).
    EXPECT_TRUE(
        env().props().WaitFor([&] { return !env().Grants().empty(); }, std::chrono::seconds(5)));
    env().Cmd({"HSET", "money_tree_share_money", "42", "300"});
    env().props().Release();
  });
  EXPECT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 5000005);
  game.join();
  // The restore adds the claimed amount to what is there now: 300 written by the game plus 500 put
  // back make 800. Setting the field to 500 would lose the game's 300.
  EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", "42"}), "800");
}

TEST_F(AwardHandlers, GrantOfUnknownOutcomeKeepsTheClaimSpent) {
  env().props().SetSilent(true);  // the request times out after 1 s
  env().Cmd({"HSET", "money_tree_share_money", "42", "500"});
  env().Cmd({"HSET", "shake_award_2024-03-05", "42", R"({"2":[0,10,0,1,2]})"});
  log::CaptureForTest cap;
  // Both grants wait out the full timeout, so the two handlers run side by side and the test waits
  // about one second instead of two.
  std::thread tree([&] { EXPECT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 5000005); });
  AwardResult shake = awardShake(Req("shake_in_game", "42", "shake_index=2&ver=2"));
  tree.join();
  EXPECT_EQ(shake.code, 5000005);
  EXPECT_FALSE(shake.props);
  // Restoring here could pay twice, since the prop service may have applied the grant without
  // answering. The field therefore stays gone and the slot stays marked.
  EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", "42"}), "");
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "42"}), R"({"2":[0,10,1,1,2]})");
  EXPECT_TRUE(Logged(cap, "award grant outcome unknown, claim kept spent"));
  // The entry has to name player, function and amount, because with the claim spent it is what
  // remains for settling the case by hand.
  EXPECT_TRUE(Logged(cap, R"("openid":"42","func":"moneytree","props":"map[15:500]")"));
  EXPECT_TRUE(Logged(cap, "[摇钱树]ZARN道具操作失败,用户：42,豆豆数量：500"));

  // "operated timeout" from the prop service is no refusal either.
  env().props().SetSilent(false);
  env().props().SetCode(8);
  env().Cmd({"SET", "gd_stage_double_42", "800"});
  EXPECT_EQ(awardGdSjStage(Req("gd_stage_double", "42")).code, 5000005);
  EXPECT_EQ(env().Cmd({"GET", "gd_stage_double_42"}), "");
}

// With no connection the grant certainly was not sent, so unlike after a timeout the claim goes
// back and the player can try again.
TEST_F(AwardHandlers, PropServiceDownAtStartRestoresClaims) {
  env().ConnectToNothing();
  env().Cmd({"HSET", "money_tree_share_money", "42", "500"});
  EXPECT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 5000005);
  EXPECT_EQ(env().Cmd({"HGET", "money_tree_share_money", "42"}), "500");
}

// Redis unreachable -----------------------------------------------------------------

TEST_F(AwardHandlers, RedisDownAnswersSystem) {
  // The test uses a Redis server of its own, so that pausing and stopping it leaves Env's server
  // running for the other tests.
  testkit::RedisServer down;
  ASSERT_TRUE(down.Start()) << down.error();
  redis::Options o;
  o.addr = down.Addr();
  o.password = down.password();
  // Short timeouts keep the calls to the paused server brief, as each of them has to run into its
  // timeout.
  o.read_timeout = std::chrono::milliseconds(200);
  o.dial_timeout = std::chrono::milliseconds(200);
  redis::Client client(o);
  AwardServices svc;
  // The services hold a plain pointer to the local client, so they must be replaced before this
  // function returns; the calls further down do that.
  svc.redis = &client;
  SetAwardServicesForTest(std::move(svc));
  ASSERT_FALSE(client.Ping());
  // The 500 is really there to be claimed, so an answer of "no award" would be a wrong statement
  // to the player and not just a different error code.
  down.Command({"HSET", "money_tree_share_money", "42", "500"});

  // A hung server (paused), then one that is gone: never "nothing to claim".
  ASSERT_TRUE(down.Pause());
  EXPECT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 100001);
  EXPECT_EQ(awardShake(Req("shake_in_game", "42", "shake_index=2&ver=2")).code, 100001);
  ASSERT_TRUE(down.Resume());
  down.Stop();
  EXPECT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 100001);
  EXPECT_EQ(awardGdSjStage(Req("gd_stage_double", "42")).code, 100001);
  EXPECT_EQ(awardShake(Req("shake_in_game", "42", "shake_index=2&ver=2")).code, 100001);
  // Empty services mean that there is no award Redis to ask; passing nullopt instead, as the last
  // test does, selects the process clients.
  SetAwardServicesForTest(AwardServices{});  // no award Redis at all
  EXPECT_EQ(awardMoneyTree(Req("moneytree", "42")).code, 100001);
  env().Install();
  EXPECT_TRUE(env().Grants().empty());
}

// Concurrent claims -----------------------------------------------------------------

TEST_F(AwardHandlers, ConcurrentClaimsGrantOnce) {
  constexpr int kRequests = 50;
  env().Cmd({"HSET", "money_tree_share_money", "42", "500"});
  env().Cmd({"SET", "gd_stage_double_42", "800"});
  env().Cmd({"HSET", "shake_award_2024-03-05", "42", R"({"1":[0,7,0,0,0],"2":[0,10,0,1,2]})"});
  // 200 claims at once: on a loaded sanitizer run the four grants may queue
  // at the stand-in past the default 1 s of the link.
  env().Connect(30);
  struct Target {
    AwardResult (*handler)(const api::RequestAward&);
    api::RequestAward req;
    // Counts the requests that got props, across all threads aimed at this target; exactly one
    // may.
    std::atomic<int> granted{0};
  };
  // Two slots of one player claimed at once: each compare-and-set keeps the
  // other's mark.
  Target targets[] = {{awardMoneyTree, Req("moneytree", "42")},
                      {awardGdSjStage, Req("gd_stage_double", "42")},
                      {awardShake, Req("shake_in_game", "42", "shake_index=2&ver=2")},
                      {awardShake, Req("shake_in_game", "42", "shake_index=1&ver=2")}};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    for (auto& t : targets) {
      // t refers to an element of targets, which outlives the threads because they are joined
      // before the function ends.
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        AwardResult r = t.handler(t.req);
        // The losers answer differently by handler: money tree and stage find their value gone and
        // say 5000004, while shake finds the slot marked and answers 0 without props. Any other
        // code would mean that a claim failed merely because others ran at the same time.
        EXPECT_TRUE(r.code == 0 || r.code == 5000004) << r.code;
        if (r.props) t.granted.fetch_add(1);
      });
    }
  }
  go.store(true);
  for (auto& th : threads) th.join();
  for (auto& t : targets) EXPECT_EQ(t.granted.load(), 1) << t.req.Func << " " << t.req.Custom;
  auto grants = env().Grants();
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "42"}),
            R"({"1":[0,7,1,0,0],"2":[0,10,1,1,2]})");
  // The shake handler alone writes rows, so four grants leave two of them, one for each slot.
  EXPECT_EQ(env().Rows().size(), 2u);
}

// With the process clients ----------------------------------------------------------

// The clients made at start-up: the award Redis of the section
// `award_redis`, and the platform service reached through the registry.
TEST_F(AwardHandlers, ShakeRowGoesToZarnWithTheProcessClients) {
  // The order matters: the registry comes up first, then the platform service, which must be
  // listed before InitClients so that the clients can find it.
  testkit::NacosEnv nacos;
  ASSERT_FALSE(nacos.Start());
  testkit::ZarnStandIn zarn;
  ASSERT_FALSE(zarn.Start());
  ASSERT_TRUE(nacos.WaitListed("zarn", 1));
  testcfg::Sections s;
  // Both Redis sections point at Env's server, so env().Cmd still reads and writes the data that
  // the process clients see.
  s.redis = testcfg::Redis(env().redis().Addr(), env().redis().password());
  s.award_redis = s.redis;
  ASSERT_FALSE(testcfg::Load(s));
  ASSERT_FALSE(InitClients());
  // Drops the services installed for tests, so that the handlers fall back to the clients just
  // made by InitClients.
  SetAwardServicesForTest(std::nullopt);

  env().Cmd({"HSET", "shake_award_2024-03-05", "77", R"({"3":[7,80,0,10,20],"4":[0,9,0,0,0]})"});
  AwardResult r = awardShake(Req("shake_in_game", "77", "shake_index=3&server_id=4&room_id=5"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(PropsJSON(r.props), R"({"16":50})");
  // The row may reach the platform service after the handler has answered, so the test waits for
  // it rather than reading at once.
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Rows().size() == 1; }));
  auto row = zarn.Rows()[0];
  EXPECT_EQ(row.Table, "lucky_shake");
  EXPECT_EQ(row.Data.at("prop_count"), "50");
  EXPECT_EQ(row.Data.at("time"), "2024-03-05 14:07:09");
  // Twelve is the full set of fields listed in ShakeRowAndLogs, so none was lost on the way and
  // none was added.
  EXPECT_EQ(row.Data.size(), 12u);

  // The platform service gone: the row is logged as not started, the claim stands.
  zarn.Stop();
  // The registry needs a moment to drop the stopped service. Calling before that could still pick
  // its old address and end in a different failure than the one expected here.
  ASSERT_TRUE(nacos.WaitListed("zarn", 0));
  log::CaptureForTest cap;
  r = awardShake(Req("shake_in_game", "77", "shake_index=4&ver=2"));
  EXPECT_EQ(PropsJSON(r.props), R"({"15":9})");
  EXPECT_TRUE(Logged(cap, "call zarn.InsertSLS failed"));
  // The lost row does not undo the award: slot 4 stays marked, as restoring it after a successful
  // grant would let the player claim it twice.
  EXPECT_EQ(env().Cmd({"HGET", "shake_award_2024-03-05", "77"}),
            R"({"3":[7,50,1,10,20],"4":[0,9,1,0,0]})");

  // Puts the process-wide state back for later tests: the process clients and the loaded config
  // are dropped, then Env's services are installed again.
  ResetClientsForTest();
  config::ResetForTest();
  env().Install();
}

}  // namespace
}  // namespace sharesrv::share
