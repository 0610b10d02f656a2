// Claims while the award Redis stalls: the server is stopped (SIGSTOP) after
// the amount was read and before the claim script is sent, so the script
// waits in the socket and runs when the server resumes, after the client
// gave up on it.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/share/award_dispatch.h"
#include "internal/share/award_handlers.h"
#include "internal/share/award_test_env.h"
#include "pkg/time/clock.h"
#include "testing/harness/wait.h"

namespace sharesrv::share {
namespace {

using awardtest::Env;
using awardtest::Logged;
using namespace std::chrono_literals;

// The state letter of a process in /proc ('T' when stopped); '?' when unread.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

pid_t ServerPid(const testkit::RedisServer& srv) {
  std::string info = srv.Command({"INFO", "server"});
  auto at = info.find("process_id:");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + 11));
}

// 2024-03-05 14:07:09 local time, the day of the shake keys below.
time::TimePoint PinnedShakeDay() {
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

// One kind of claim: what the game side left, the request, what it grants,
// and how the stored claim reads once taken.
struct Kind {
  const char* name;
  std::vector<std::string> store;  // command writing the claim
  std::vector<std::string> read;   // command reading it back
  AwardResult (*handler)(const api::RequestAward&);
  std::string func;
  std::string custom;
  std::string props;
  std::string amount;  // as the entry names it
  std::string taken;   // the stored claim once taken
};

const Kind kKinds[] = {
    {"money tree",
     {"HSET", "money_tree_share_money", "42", "500"},
     {"HGET", "money_tree_share_money", "42"},
     awardMoneyTree,
     "moneytree",
     "",
     R"({"15":500})",
     R"("amount":"500")",
     ""},
    {"stage doubling",
     {"SET", "gd_stage_double_42", "800"},
     {"GET", "gd_stage_double_42"},
     awardGdSjStage,
     "gd_stage_double",
     "",
     R"({"15":800})",
     R"("amount":"800")",
     ""},
    {"shake slot",
     {"HSET", "shake_award_2024-03-05", "42", R"({"1":[0,9,0,0,0], "2":[0,300,0,1,2]})"},
     {"HGET", "shake_award_2024-03-05", "42"},
     awardShake,
     "shake_in_game",
     "shake_index=2&ver=2",
     R"({"15":300})",
     R"("amount":"slot 2 [0,300,0,1,2]")",
     R"({"1":[0,9,0,0,0], "2":[0,300,1,1,2]})"},
};

class AwardStall : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().Reset();
    time::SetNowForTest([] { return PinnedShakeDay(); });
    ASSERT_TRUE(srv_.Start()) << srv_.error();
    pid_ = ServerPid(srv_);
    ASSERT_GT(pid_, 0);
    redis::Options o;
    o.addr = srv_.Addr();
    o.password = srv_.password();
    o.read_timeout = 300ms;
    o.dial_timeout = 300ms;
    client_ = std::make_unique<redis::Client>(o);
    ASSERT_FALSE(client_->Ping());
  }
  void TearDown() override {
    srv_.Resume();
    if (resumer_.joinable()) resumer_.join();
    Env::Get().Install();
    time::SetNowForTest(nullptr);
  }

  // Stops the server before the first claim script is sent; `resume_after`
  // above zero resumes it that long after.
  void Install(const std::string& token, std::chrono::milliseconds settle_within,
               std::chrono::milliseconds resume_after) {
    AwardServices svc;
    svc.redis = client_.get();
    svc.insert_sls = [](const plinto::protocol::ArgSLS&) { return errors::Error(); };
    svc.settle_within = settle_within;
    svc.new_token = [token] { return token; };
    svc.before_claim = [this, resume_after] {
      if (stalled_) return;
      stalled_ = true;
      ASSERT_TRUE(srv_.Pause());
      ASSERT_TRUE(testkit::WaitUntil([&] { return ProcState(pid_) == 'T'; }));
      if (resume_after > 0ms) {
        resumer_ = std::thread([this, resume_after] {
          std::this_thread::sleep_for(resume_after);
          srv_.Resume();
        });
      }
    };
    SetAwardServicesForTest(std::move(svc));
  }

  static api::RequestAward Req(const Kind& k) {
    api::RequestAward r;
    r.Func = k.func;
    r.OpenID = "42";
    r.Custom = k.custom;
    r.ShareType = "group";
    return r;
  }

  testkit::RedisServer srv_;
  pid_t pid_ = -1;
  std::unique_ptr<redis::Client> client_;
  bool stalled_ = false;
  std::thread resumer_;
};

// The stall outlasts the client's read time-out but not the settle bound:
// the claim ran when the server resumed, the settle finds it, and the one
// grant follows.
TEST_F(AwardStall, ClaimThatRanDuringTheStallIsGrantedOnce) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    Env::Get().Reset();
    srv_.Command({"FLUSHALL"});
    srv_.Command(k.store);
    stalled_ = false;
    Install("stall-a", 10s, 1500ms);
    log::CaptureForTest cap;
    AwardResult r = k.handler(Req(k));
    resumer_.join();
    EXPECT_EQ(r.code, 0) << r.msg;
    EXPECT_EQ(PropsJSON(r.props), k.props);
    EXPECT_EQ(Env::Get().Grants().size(), 1u);
    EXPECT_EQ(srv_.Command(k.read), k.taken);
    EXPECT_TRUE(Logged(cap, "award claim settled as taken after an unknown outcome"));
    EXPECT_EQ(srv_.Command({"HGET", "award_claim:stall-a", "state"}), "taken");
  }
}

// The stall outlasts the settle bound too: no grant, an error entry that
// names player, function, amount and token key and says the claim may have
// been taken; when the server resumes the late claim runs, and the entry
// and the token's record are what tells it.
TEST_F(AwardStall, StallPastTheSettleBoundLeavesAnEntryWithTheAmount) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    Env::Get().Reset();
    srv_.Command({"FLUSHALL"});
    srv_.Command(k.store);
    stalled_ = false;
    Install("stall-b", 1s, 0ms);
    log::CaptureForTest cap;
    auto start = std::chrono::steady_clock::now();
    AwardResult r = k.handler(Req(k));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // bounded, never hung
    EXPECT_EQ(r.code, 100001);
    EXPECT_FALSE(r.props);
    EXPECT_TRUE(Env::Get().Grants().empty());
    EXPECT_TRUE(Logged(cap, "award claim outcome unknown, claim may have been taken"));
    EXPECT_TRUE(Logged(cap, R"("openid":"42","func":")" + k.func + "\""));
    EXPECT_TRUE(Logged(cap, k.amount));
    EXPECT_TRUE(Logged(cap, R"("token":"award_claim:stall-b")"));
    ASSERT_TRUE(srv_.Resume());
    EXPECT_TRUE(testkit::WaitUntil([&] { return srv_.Command(k.read) == k.taken; }, 10s));
    EXPECT_EQ(srv_.Command({"HGET", "award_claim:stall-b", "state"}), "taken");
    EXPECT_TRUE(Env::Get().Grants().empty());
  }
}

// The grant is refused while the server is stopped, so the restore gets no
// answer either: the entry says its outcome is unknown and names the token
// key that tells (never "not restored", which a reconciler would credit
// again). Every restore that was sent runs when the server resumes; the
// claim comes back once.
TEST_F(AwardStall, RestoreWithoutAnswerIsNamedUnknownAndRunsOnce) {
  const Kind& k = kKinds[0];  // money tree: a late second restore would add 500
  srv_.Command({"FLUSHALL"});
  srv_.Command(k.store);
  Install("stall-r", 1s, 0ms);
  stalled_ = true;                // no stall before the claim
  Env::Get().props().SetCode(4);  // refused: certainly not applied
  Env::Get().props().SetHold(true);
  std::thread refuser([&] {
    EXPECT_TRUE(Env::Get().props().WaitFor([] { return !Env::Get().Grants().empty(); }, 10s));
    EXPECT_TRUE(srv_.Pause());
    EXPECT_TRUE(testkit::WaitUntil([&] { return ProcState(pid_) == 'T'; }));
    Env::Get().props().Release();
  });
  log::CaptureForTest cap;
  AwardResult r = k.handler(Req(k));
  refuser.join();
  EXPECT_EQ(r.code, 5000005);
  EXPECT_FALSE(r.props);
  EXPECT_FALSE(Logged(cap, "award claim not restored after a refused grant"));
  EXPECT_TRUE(Logged(cap, "award claim restore outcome unknown"));
  EXPECT_TRUE(Logged(cap, R"("token":"award_claim:stall-r")"));
  ASSERT_TRUE(srv_.Resume());
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        return srv_.Command({"HGET", "award_claim:stall-r", "state"}) == "restored";
      },
      10s));
  std::this_thread::sleep_for(500ms);  // any later restore has run by now
  EXPECT_EQ(srv_.Command(k.read), "500");
}

}  // namespace
}  // namespace sharesrv::share
