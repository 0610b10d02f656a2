/*
 * Runs award dispatch and the server operations around it against a schema engine, the
 * process-wide award map and a test environment that records grants. Rows are added through the
 * server's own operation, the map is rebuilt with InitAwards, and requests then go either straight
 * to DetailRequest or through ShareAwards. That rebuild matters: a row changed in the table isn't
 * seen by a lookup until InitAwards has run again.
 */
#include "internal/share/award_dispatch.h"

#include <gtest/gtest.h>

#include "internal/funcaward/funcaward.h"
#include "internal/share/award_test_env.h"
#include "internal/share/server.h"
#include "pkg/db/db.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using awardtest::Env;
using awardtest::Logged;

// The database engine is shared by the whole suite, so SetUp has to bring both the table and the
// map back to empty for each test.
class AwardDispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share"), ""); }
  static void TearDownTestSuite() { db::Close(); }
  void SetUp() override {
    Env::Get().Reset();
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM func_award").second);
    // Rebuilding from the emptied table drops the entries a previous test left in the process map.
    funcaward::InitAwards();
  }

  // Inserts the row only; a test that wants DetailRequest to find it must call InitAwards
  // afterwards.
  static void AddAward(std::string func, std::string mch, std::string awards, int32_t type) {
    awpb::FuncAward a;
    a.set_func(std::move(func));
    a.set_mch_id(std::move(mch));
    a.set_awards(std::move(awards));
    a.set_awards_type(type);
    a.set_limit_num(3);
    a.set_remark("r");
    awpb::ResponseAwards reply;
    ASSERT_FALSE(Server().FuncAwards(morvex::Background(), a, &reply));
  }
  // Times is 2 on purpose for the by-count cases: a row configured for counts 1 and 3 has no match
  // unless the test changes it.
  static api::RequestAward Req(std::string func, std::string open_id = "42") {
    api::RequestAward r;
    r.Func = std::move(func);
    r.MchID = "m1";
    r.OpenID = std::move(open_id);
    r.ShareType = "group";
    r.Times = 2;
    return r;
  }
  // Starts from a fresh response, so an empty Prop in a result means DetailRequest never set it.
  static api::ResponseCommon Detail(const api::RequestAward& req) {
    api::ResponseCommon resp;
    DetailRequest(req, resp);
    return resp;
  }
  static Env& env() { return Env::Get(); }
};

TEST_F(AwardDispatch, HandlerTable) {
  const auto& t = FuncAwardHandles();
  // Seven function tags, each with an "m-" twin, make 14 rows. The size check catches an extra
  // row, which the loop below would miss.
  EXPECT_EQ(t.size(), 14u);
  const std::pair<const char*, AwardHandler> want[] = {
      {"shake_in_game", awardShake},           {"m-shake_in_game", awardShake},
      {"moneytree", awardMoneyTree},           {"m-moneytree", awardMoneyTree},
      {"fail_give_money", awardFailGiveMoney}, {"m-fail_give_money", awardFailGiveMoney},
      {"win_give_money", awardWinGiveMoney},   {"m-win_give_money", awardWinGiveMoney},
      {"gd_stage_double", awardGdSjStage},     {"m-gd_stage_double", awardGdSjStage},
      {"sj_stage_double", awardGdSjStage},     {"m-sj_stage_double", awardGdSjStage},
      {"lack_money", awardLackMoney},          {"m-lack_money", awardLackMoney},
  };
  for (const auto& [tag, h] : want) EXPECT_EQ(t.at(tag), h) << tag;
}

TEST_F(AwardDispatch, ConfiguredAwards) {
  AddAward("t", "m1", R"({"15":100})", 0);
  AddAward("byc", "m1", R"({"1":{"15":10},"3":{"15":30}})", 1);
  // Type 2 is neither fixed nor by count, so the row is found but nothing is granted and Prop
  // stays empty.
  AddAward("other", "m1", R"({"15":100})", 2);
  // This row must never be used, because the tag also has a handler.
  AddAward("moneytree", "m1", R"({"15":100})", 0);
  funcaward::InitAwards();

  struct Case {
    const char* name;
    api::RequestAward req;
    int32_t code;
    std::string msg;
    std::string prop;
    std::vector<std::pair<int32_t, int64_t>> granted;
    bool grant_sent;
  };
  auto status1 = Req("t");
  status1.ShareStatus = 1;
  auto no_mch = Req("t");
  no_mch.MchID.clear();
  auto by_count_hit = Req("byc");
  by_count_hit.Times = 3;
  const std::string kMiss = "missing required parameters, please refer to the document";
  // `grant_sent` is separate from `granted` because a count without a row still sends one grant,
  // with no entries in it.
  const Case cases[] = {
      {"share failed", status1, 0, "ok", "", {}, false},
      {"no func", Req(""), 100008, kMiss, "", {}, false},
      {"no merchant", no_mch, 100008, kMiss, "", {}, false},
      {"fixed", Req("t"), 0, "ok", R"({"15":100})", {{15, 100}}, true},
      {"by count", by_count_hit, 0, "ok", R"({"15":30})", {{15, 30}}, true},
      {"by count without row", Req("byc"), 0, "ok", "null", {}, true},
      {"other type", Req("other"), 0, "ok", "", {}, false},
      {"no entry", Req("none"), 0, "ok", "", {}, false},
      {"no entry, open id no number", Req("none", "abc"), 0, "ok", "", {}, false},
      {"open id no number",
       Req("t", "abc"),
       100005,
       "invalid parameters, please refer to the document",
       "",
       {},
       false},
      {"handler wins over the row", Req("moneytree"), 5000004, "no award", "null", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case granted, so the count below belongs to this case alone.
    env().Reset();
    auto resp = Detail(c.req);
    EXPECT_EQ(resp.Code, c.code);
    EXPECT_EQ(resp.Msg, c.msg);
    EXPECT_EQ(resp.Prop, c.prop);
    auto grants = env().Grants();
    // Has to be an ASSERT: the checks below index grants[0].
    ASSERT_EQ(grants.size(), c.grant_sent ? 1u : 0u);
    if (c.grant_sent) {
      EXPECT_EQ(grants[0].entries, c.granted);
      EXPECT_EQ(grants[0].op_type, "share");
      EXPECT_EQ(grants[0].user_id, 42u);
      // For Func "t" and Times 2 the extra fields are "t", "group" and "group2".
      EXPECT_EQ(grants[0].ext, (std::vector<std::string>{c.req.Func, "group",
                                                         "group" + std::to_string(c.req.Times)}));
    }
  }
}

TEST_F(AwardDispatch, FailedConfiguredGrant) {
  AddAward("t", "m1", R"({"15":100})", 0);
  funcaward::InitAwards();
  log::CaptureForTest cap;
  // Makes the prop service answer with code 2, which must surface as a failed grant with Prop left
  // empty.
  env().props().SetCode(2);
  auto resp = Detail(Req("t"));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(resp.Msg, "opdata fail");
  EXPECT_EQ(resp.Prop, "");
  EXPECT_TRUE(Logged(cap, "opdata err:{OpenID:42"));

  env().ConnectToNothing();  // the prop service was down at start
  resp = Detail(Req("t"));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(resp.Msg, "opdata fail");
}

TEST_F(AwardDispatch, ShareAwards) {
  // The date in the key must equal the one in the custom query below. The slot has type 0 and
  // count 100, which becomes 100 of prop 15.
  env().Cmd({"HSET", "shake_award_2024-03-05", "42", R"({"2":[0,100,0,1,2]})"});
  awpb::ArgAward arg;
  arg.set_open_id("42");
  arg.set_func("shake_in_game");
  arg.set_mch_id("m1");
  arg.set_share_type("group");
  // With ver=2 the handler doesn't ask for server_id and room_id.
  arg.set_custom("shake_index=2&ver=2&date=2024-03-05");
  arg.set_game_id(7);
  arg.set_app_type("ignored");
  awpb::ResponseAwards reply;
  log::CaptureForTest cap;
  EXPECT_FALSE(Server().ShareAwards(morvex::Background(), arg, &reply));
  EXPECT_EQ(reply.code(), 0);
  // The shake handler succeeds with an empty message, unlike a configured award, which says "ok".
  EXPECT_EQ(reply.msg(), "");
  EXPECT_EQ(reply.prop(), R"({"15":100})");
  auto grants = env().Grants();
  ASSERT_EQ(grants.size(), 1u);
  // The last field is the game id here, not the share type joined with the count.
  EXPECT_EQ(grants[0].ext, (std::vector<std::string>{"shake", "group", "7"}));
  EXPECT_TRUE(Logged(cap, R"(接收到请求参数:{OpenID:42 Times:0)"));
  // In a raw literal the \n and \" are a backslash and a character, so this matches the log text
  // in its escaped form.
  EXPECT_TRUE(Logged(cap, R"(GameID:7},\n 返回参数:{Code:0 Msg: Prop:{\"15\":100} Data:})"));

  // A failure is answered, never returned.
  arg.set_func("moneytree");
  EXPECT_FALSE(Server().ShareAwards(morvex::Background(), arg, &reply));
  // Nothing is stored for this player in the money tree, so the handler answers that there is no
  // award.
  EXPECT_EQ(reply.code(), 5000004);
}

TEST_F(AwardDispatch, TableOperations) {
  Server srv;
  awpb::ReqFuncAward key;
  key.set_func("t");
  key.set_mch_id("m1");
  awpb::RespFuncAwardInfo info;
  log::CaptureForTest cap;
  EXPECT_FALSE(srv.FuncAwardsInfo(morvex::Background(), key, &info));
  EXPECT_EQ(info.code(), 0);
  EXPECT_EQ(info.msg(), "ok");
  EXPECT_FALSE(info.has_data());
  // The lookup key is function and merchant joined by an underscore, as in DetailRequest.
  EXPECT_TRUE(Logged(cap, "not find funcKey:t_m1"));

  // Inserted, but the process map changes only with the next rebuild.
  AddAward("t", "m1", R"({"1":{"15":10}})", 1);
  // Empties the reply first, so has_data can only come from the call that follows.
  info.Clear();
  EXPECT_FALSE(srv.FuncAwardsInfo(morvex::Background(), key, &info));
  EXPECT_FALSE(info.has_data());
  funcaward::InitAwards();
  info.Clear();
  EXPECT_FALSE(srv.FuncAwardsInfo(morvex::Background(), key, &info));
  ASSERT_TRUE(info.has_data());
  EXPECT_EQ(info.data().func(), "t");
  EXPECT_EQ(info.data().mch_id(), "m1");
  EXPECT_EQ(info.data().awards(), R"({"1":{"15":10}})");
  EXPECT_EQ(info.data().awards_type(), 1);
  EXPECT_EQ(info.data().limit_num(), 3);
  EXPECT_EQ(info.data().remark(), "r");

  awpb::FuncAward changed;
  changed.set_func("t");
  changed.set_mch_id("m1");
  // No type is set on this message, so the update is also expected to turn the stored type 1 into
  // 0.
  changed.set_awards(R"({"15":5})");
  awpb::ResponseAwards empty;
  EXPECT_FALSE(srv.UpdateFuncAwards(morvex::Background(), changed, &empty));
  EXPECT_TRUE(Logged(cap, "update start"));
  EXPECT_TRUE(Logged(cap, "update complete"));
  funcaward::InitAwards();
  info.Clear();
  EXPECT_FALSE(srv.FuncAwardsInfo(morvex::Background(), key, &info));
  EXPECT_EQ(info.data().awards(), R"({"15":5})");
  EXPECT_EQ(info.data().awards_type(), 0);

  EXPECT_FALSE(srv.DeleteFuncAwards(morvex::Background(), key, &empty));
  info.Clear();
  EXPECT_FALSE(srv.FuncAwardsInfo(morvex::Background(), key, &info));
  EXPECT_TRUE(info.has_data());  // still there until the next rebuild
  funcaward::InitAwards();
  info.Clear();
  EXPECT_FALSE(srv.FuncAwardsInfo(morvex::Background(), key, &info));
  EXPECT_FALSE(info.has_data());
  // Update and delete succeeded without writing anything into their reply.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  // Database errors come back as the operation's error.
  ASSERT_FALSE(db::Engine()->Exec("RENAME TABLE func_award TO func_award_away").second);
  EXPECT_TRUE(srv.FuncAwards(morvex::Background(), changed, &empty));
  EXPECT_TRUE(srv.UpdateFuncAwards(morvex::Background(), changed, &empty));
  EXPECT_TRUE(srv.DeleteFuncAwards(morvex::Background(), key, &empty));
  EXPECT_TRUE(Logged(cap, "func_award"));
  // Puts the table back for the other tests of the suite. The checks above are EXPECTs, so a
  // failing one doesn't skip this line.
  ASSERT_FALSE(db::Engine()->Exec("RENAME TABLE func_award_away TO func_award").second);
}

}  // namespace
}  // namespace sharesrv::share
