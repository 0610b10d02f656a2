// The HTTP gateway through the router (requests handed to the engine, no
// sockets): binding per route, the reply steps, pooled records, the run
// modes, and operations that fail or throw.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "api/pb/mch.pb.h"
#include "internal/errs/errs.h"
#include "internal/middleware/middleware.h"
#include "internal/prometheus/prometheus.h"
#include "internal/share/gateway/run_http.h"
#include "pkg/web/engine.h"

namespace sharesrv::share {
namespace {

// Exercises the HTTP layer in process: a fixture builds an engine and handlers over fake
// operations, passes requests to the engine's Handle and compares status, body and captured
// arguments. Each fake stores its argument in a shared Script, counts the call and, except for
// Fission, runs a hook the test may set. Because Handle returns the response directly, a test can
// read the Script straight after it. The last tests use ObjectPool on its own, first from one
// thread and then from several.
web::Peer Loopback() {
  return web::Peer(boost::asio::ip::make_address("127.0.0.1"), 40000);
}

// What the stand-in operations saw and will answer.
struct Script {
  std::mutex mu;
  pb::ArgLimit limit;
  pb::ArgShare share;
  pb::ArgReport report;
  pb::ArgFission fission;
  int calls = 0;
  // An empty hook means the fake succeeds and leaves the reply untouched; a set one fills the
  // reply and picks the error.
  std::function<errors::Error(api::RespShareData*)> onShare;
  std::function<errors::Error(pb::ReplyReport*)> onReport;
  std::function<errors::Error(pb::LimitInfo*)> onLimit;
};

// The lambdas hold the Script by reference, so it must outlive the Operations and the Handlers
// built from them.
Operations Fake(Script& s) {
  Operations ops;
  ops.GetLimit = [&s](const morvex::Context&, const pb::ArgLimit& a, pb::LimitInfo* r) {
    s.limit = a;
    ++s.calls;
    return s.onLimit ? s.onLimit(r) : errors::Error{};
  };
  ops.ShareData = [&s](const morvex::Context&, const pb::ArgShare& a, api::RespShareData* r) {
    s.share = a;
    ++s.calls;
    return s.onShare ? s.onShare(r) : errors::Error{};
  };
  ops.Report = [&s](const morvex::Context&, const pb::ArgReport& a, pb::ReplyReport* r) {
    s.report = a;
    ++s.calls;
    return s.onReport ? s.onReport(r) : errors::Error{};
  };
  // Has no hook: it sets the text "ok" and no status, so the envelope shows status 0.
  ops.Fission = [&s](const morvex::Context&, const pb::ArgFission& a, pb::ResponseCommonStatus* r) {
    s.fission = a;
    ++s.calls;
    r->set_msg("ok");
    return errors::Error{};
  };
  return ops;
}

class Gateway : public ::testing::Test {
 protected:
  // May run again within a test to switch the mode; it then builds new handlers and a new engine,
  // while script_ keeps its content.
  void Setup(std::string_view mode) {
    handlers_ = std::make_unique<Handlers>(Fake(script_));
    router_ = std::make_unique<web::Engine>();
    // An id other than 1001 is answered with a null record and no error.
    auto lookup = [](const std::string& id) -> errors::Result<std::shared_ptr<const pb::MchInfo>> {
      if (id != "1001") return {nullptr, errors::Error{}};
      auto m = std::make_shared<pb::MchInfo>();
      m->set_name("1001");
      m->set_secret("s3cret");
      return {m, errors::Error{}};
    };
    // A failing ASSERT leaves just this function, not the calling test, and requires it to return
    // void.
    ASSERT_FALSE(SetupRouter(*router_, mode, *handlers_, lookup));
  }
  void SetUp() override { Setup("test"); }

  // A request signed for merchant 1001, open id 42, request id r1.
  web::Response Do(std::string method, std::string target, std::string body = {},
                   bool sign = true) {
    web::Request req{
        method == "GET" ? boost::beast::http::verb::get : boost::beast::http::verb::post, target,
        11};
    // An unsigned request lacks the identity headers as well, not just the signature.
    if (sign) {
      req.set("X-MCH-ID", "1001");
      req.set("X-OPENID", "42");
      req.set("X-REQ-ID", "r1");
      // The digest covers merchant id, open id, request id and merchant secret, joined in that
      // order without separators. Changing one of these values in the fixture means changing this
      // text too.
      req.set("X-SIGN", middleware::GetMD5ToLow("100142r1s3cret"));
    }
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it must follow the assignment above.
    req.prepare_payload();
    return router_->Handle(std::move(req), Loopback());
  }

  // Declared first and hence destroyed last: the engine goes before the handlers, and the handlers
  // before the script their operations refer to.
  Script script_;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<web::Engine> router_;
};

TEST_F(Gateway, LimitReadsHeadersAndQueryAndAnswersTheCounters) {
  script_.onLimit = [](pb::LimitInfo* r) {
    r->set_shared(3);
    r->set_fission_user_share_count(2);
    return errors::Error{};
  };
  auto res = Do("GET", "/share/v2/limit?app_type=minigame");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(script_.limit.openid(), "42");
  EXPECT_EQ(script_.limit.mch_id(), "1001");
  EXPECT_EQ(script_.limit.req_id(), "r1");
  EXPECT_EQ(script_.limit.app_type(), "minigame");
  // Parameters missing from the query arrive as 0.
  EXPECT_EQ(script_.limit.platform(), 0);
  EXPECT_EQ(script_.limit.vipvalue(), 0);
  // The whole text is compared, so key order counts too. The 3 set as shared appears as
  // share_limit and the 2 as fusc, while counters left unset read 0.
  EXPECT_EQ(
      res.body(),
      R"({"status":0,"msg":"ok","data":{"share_limit":3,"share_a_limit":0,"ad_limit":0,"ad_a_limit":0,)"
      R"("ad_show_all":0,"share_show_all":0,"fusc":2,"use_limit":0,"awards":null}})");
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json; charset=utf-8");

  // The numeric platform is taken over, while the text x for vipvalue falls back to 0 instead of
  // failing the request.
  Do("GET", "/share/v2/limit?platform=2&vipvalue=x");
  EXPECT_EQ(script_.limit.platform(), 2);
  EXPECT_EQ(script_.limit.vipvalue(), 0);
}

TEST_F(Gateway, ReplyStepsPerRoute) {
  struct Case {
    std::string name, method, target, body;
    std::function<void()> script;
    int http;
    std::string reply;  // exact body, or a prefix when it ends in '*'
    int calls;
  };
  // One error serves two routes: share answers with the text of the cause, report with the wrapped
  // text, and both with the cause's code. The hooks refer to this local, which lives until the
  // loop has ended.
  auto wrapped = errors::Wrap(errs::MerchantNotFound, "report 1001");
  std::vector<Case> cases = {
      {"share body with a text for a number", "POST", "/share/v2/share", R"({"platform":"x"})",
       nullptr, 200, R"({"status":100000,"msg":"json: cannot unmarshal*)", 0},
      {"share error answers its innermost cause", "POST", "/share/v2/share", "{}",
       [&] { script_.onShare = [&](api::RespShareData*) { return wrapped; }; }, 200,
       R"({"status":)" + std::to_string(errs::ErrCode(errs::MerchantNotFound)) + R"(,"msg":")" +
           errs::Error(errs::MerchantNotFound) + R"("})",
       1},
      {"report body that does not bind", "POST", "/share/v2/report", R"({"result":"x"})", nullptr,
       200, R"({"status":100005,"msg":"invalid parameters, please refer to the document"})", 0},
      {"report error answers the cause's code and the whole text", "POST", "/share/v2/report", "{}",
       [&] { script_.onReport = [&](pb::ReplyReport*) { return wrapped; }; }, 200,
       R"({"status":)" + std::to_string(errs::ErrCode(errs::MerchantNotFound)) + R"(,"msg":")" +
           errs::Error(wrapped) + R"("})",
       1},
      {"report status without error", "POST", "/share/v2/report", "{}",
       [&] {
         // A status set without an error is passed through, and the shared value stays out of the
         // body because the status is not 0.
         script_.onReport = [](pb::ReplyReport* r) {
           r->set_status(2000001);
           r->set_msg("limit reached");
           r->set_shared(1);
           return errors::Error{};
         };
       },
       200, R"({"status":2000001,"msg":"limit reached"})", 1},
      {"fission body that does not bind", "POST", "/share/v2/fission", R"({"userid":"abc"})",
       nullptr, 400,
       R"({"status":100005,"msg":"invalid parameters, please refer to the document"})", 0},
      {"an exception escaping an operation", "POST", "/share/v2/share", "{}",
       [&] {
         // The HTTP status stays 200, yet the envelope carries the unknown error rather than "ok".
         script_.onShare = [](api::RespShareData*) -> errors::Error {
           throw std::runtime_error("boom");
         };
       },
       200, R"({"status":100000,"msg":"unknown errs"})", 1},
      {"unknown route after the middleware", "GET", "/share/v2/nothing", "", nullptr, 404,
       "404 page not found", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one Script, so the count and hooks of the previous case are cleared before
    // the next one installs its own.
    script_.calls = 0;
    script_.onShare = nullptr;
    script_.onReport = nullptr;
    if (c.script) c.script();
    auto res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.result_int(), c.http);
    // Drops the star and compares the start of the body, leaving the rest of the parser's message
    // open. Such a reply must also have no data key.
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(res.body().starts_with(c.reply.substr(0, c.reply.size() - 1))) << res.body();
      EXPECT_EQ(res.body().find("\"data\""), std::string::npos) << res.body();
    } else {
      EXPECT_EQ(res.body(), c.reply);
    }
    // Tells a failed binding, where the operation must not run (0 calls), from a failure inside
    // the operation (1 call).
    EXPECT_EQ(script_.calls, c.calls);
  }
}

TEST_F(Gateway, ShareTakesTheHeadersAndPooledRecordsComeBackCleared) {
  script_.onShare = [](api::RespShareData* r) {
    r->Type = "share";
    r->Title = "secret title";
    r->Url = "https://a.example/x";
    return errors::Error{};
  };
  auto first =
      Do("POST", "/share/v2/share", R"({"openid":"99","func":"f1","app_type":"minigame"})");
  EXPECT_EQ(script_.share.openid(), "42");  // the header wins
  EXPECT_EQ(script_.share.func(), "f1");
  EXPECT_NE(first.body().find("secret title"), std::string::npos);

  // This reply sets just the type. If the record came back from the pool uncleared, the title and
  // url of the first reply would show up in the second body.
  script_.onShare = [](api::RespShareData* r) {
    r->Type = "ad";
    return errors::Error{};
  };
  auto second = Do("POST", "/share/v2/share", R"({"func":"f1"})");
  EXPECT_EQ(script_.share.app_type(), "");  // nothing of the earlier request
  EXPECT_NE(second.body().find(R"("type":"ad")"), std::string::npos) << second.body();
  EXPECT_EQ(second.body().find("secret title"), std::string::npos) << second.body();
  EXPECT_EQ(second.body().find("a.example"), std::string::npos) << second.body();
  // The leases ended with the handler, so at least one record is idle by now.
  EXPECT_GE(handlers_->pools().poolShareData.Idle(), 1u);
}

TEST_F(Gateway, FissionFillsTheRequestFromBodyAndHeaders) {
  auto res = Do("POST", "/share/v2/fission", R"({"fromuserid":7,"func":"f","uselimit":3})");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"status":0,"msg":"ok"})");
  // The absent userid becomes the text "0", and the number 7 sent for fromuserid becomes the text
  // "7".
  EXPECT_EQ(script_.fission.userid(), "0");
  EXPECT_EQ(script_.fission.fromuserid(), "7");
  EXPECT_EQ(script_.fission.openid(), "42");
  EXPECT_EQ(script_.fission.req_id(), "r1");
  EXPECT_EQ(script_.fission.func(), "f");
}

TEST_F(Gateway, RoutesPerRunMode) {
  Setup("release");
  // The signed request passes the middleware and finds no route, hence 404; the unsigned profile
  // request is turned away with 401.
  EXPECT_EQ(Do("GET", "/swagger/index.html").result_int(), 404);
  EXPECT_EQ(Do("GET", "/debug/pprof/heap", "", false).result_int(), 401);
  EXPECT_EQ(Do("GET", "/metric", "", false).result_int(), 404);  // not from 10.0.0.0/8

  Setup("debug");
  prometheus::Init("morvex", "share-srv", "debug", "127.0.0.1");
  // Sent unsigned like the release requests above, but debug mode serves both routes without a
  // signature.
  EXPECT_EQ(Do("GET", "/debug/pprof/heap", "", false).result_int(), 200);
  EXPECT_EQ(Do("GET", "/metric", "", false).result_int(), 200);

  Setup("");  // debug without the document and profiling routes
  EXPECT_EQ(Do("GET", "/debug/pprof/heap", "", false).result_int(), 401);

  web::Engine r;
  Handlers h(Fake(script_));
  // The error can be matched by identity and its text names the rejected mode. A null lookup is
  // enough here because no request is sent.
  auto err = SetupRouter(r, "staging", h, nullptr);
  EXPECT_TRUE(errors::Is(err, ErrUnknownRunMode));
  EXPECT_NE(err.Text().find("staging"), std::string::npos);
}

TEST(ObjectPool, RecordsComeBackClearedAndIdleIsBounded) {
  ObjectPool<pb::ArgLimit> pool([](pb::ArgLimit& a) { a.Clear(); }, 2);
  {
    // Three leases end with this block, but the bound of 2 keeps two records idle and lets the
    // third go.
    auto a = pool.Get();
    a->set_openid("x");
    auto b = pool.Get();
    auto c = pool.Get();
  }
  EXPECT_EQ(pool.Idle(), 2u);
  auto again = pool.Get();
  EXPECT_EQ(again->openid(), "");
}

// Each thread keeps its idle records apart from the others', yet the bound
// holds for the whole pool, and a record given back on another thread than
// the one that took it comes back cleared too.
TEST(ObjectPool, IdleIsBoundedAcrossThreads) {
  // Four threads give back 12 records, of which 5 may stay idle.
  ObjectPool<pb::ArgLimit> pool([](pb::ArgLimit& a) { a.Clear(); }, 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      auto a = pool.Get();
      auto b = pool.Get();
      auto c = pool.Get();
      a->set_openid("a");
      b->set_openid("b");
      c->set_openid("c");
    });
  }
  // Joining first makes sure the leases have ended before the count is read. The idle records must
  // also stay counted after their threads have exited.
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.Idle(), 5u);

  // The optional lets a lease begin on one thread and end on another.
  std::optional<ObjectPool<pb::ArgLimit>::Lease> moved;
  std::thread([&] {
    moved.emplace(pool.Get());
    (*moved)->set_openid("x");
  }).join();
  moved.reset();  // given back on this thread
  EXPECT_EQ(pool.Idle(), 5u);
  // Keeping the leases stops a record from going back and being handed out again, so five
  // different records are checked, and each must be empty.
  std::vector<ObjectPool<pb::ArgLimit>::Lease> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(pool.Get());
    EXPECT_EQ(held.back()->openid(), "") << i;
  }
}

}  // namespace
}  // namespace sharesrv::share
