/*
 * Checks slot filling and the assembly of share payloads against a shared MySQL server whose
 * schema is opened once for the suite. The payload tests insert content, relation and domain rows,
 * build a matching Control and compare what GetShareData returns. Nothing in the fixture removes
 * rows between tests, so these tests use merchant ids of their own, and a new test needs an unused
 * one. The query log is emptied and the local clock pinned before each test, which makes query
 * counts and timestamps exact.
 */
#include "internal/share/content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/content/content.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "pkg/cache/keyed_loader.h"
#include "pkg/db/db.h"
#include "pkg/time/clock.h"
#include "pkg/time/time.h"
#include "testing/mysqld/mysqld.h"
#include "testing/querylog/querylog.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

// Statement texts counted in the query log. Both serve expectations of zero, so they have to
// follow the wording of the real queries: a text that matches nothing would count zero as well.
constexpr std::string_view kNameQuery = "SELECT `name` FROM";
constexpr std::string_view kWxQuery = "SELECT a.wechat_appid FROM";

class ShareDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The names cover the edge cases of shortening: a suffix that occurs twice (440307, 990000), a
    // name without one (440306), and a city and an area both called "市辖区" (110100, 110101). City
    // 222400 has no row for its province 220000. WeChat id wx9 is tied to app 7 and channel c1;
    // AddContent adds it for each further merchant.
    ASSERT_EQ(testkit::OpenLoggedSchema(
                  "INSERT INTO province VALUES (440000, '广东省'), (150000, '内蒙古自治区'),"
                  " (450000, '广西壮族自治区'), (650000, '新疆维吾尔自治区'),"
                  " (810000, '香港特别行政区'), (110000, '北京市'), (990000, '省X省');"
                  "INSERT INTO city VALUES (440300, 440000, '深圳市'),"
                  " (222400, 220000, '延边朝鲜族自治州'), (110100, 110000, '市辖区');"
                  "INSERT INTO area VALUES (440305, 440300, '南山区'),"
                  " (110101, 110100, '市辖区'), (222426, 222400, '安图县'),"
                  " (440306, 440300, '宝安'), (440307, 440300, '区中区');"
                  "INSERT INTO wechat_relation(`id`,`app_id`,`channel_id`) VALUES (1,'7','c1');"
                  "INSERT INTO wechat_access(`wechat_appid`,`relation_id`) VALUES ('wx9',1);"
                  "INSERT INTO wechat_appid(`wechat_app_id`,`mch_id`) VALUES ('wx9','m')"),
              "");
    content::SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
    domain::SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  }
  static void TearDownTestSuite() { db::Close(); }

  // Clearing the log first limits CountExecuted to the test's own statements. The pinned 10:00 is
  // local time: the from_time 1709604000 expected below is 02:00 UTC, so the local zone is eight
  // hours ahead.
  void SetUp() override {
    ASSERT_EQ(testkit::ClearQueryLog(MysqlServer::Shared()), "");
    clock_.emplace("2024-03-05 10:00:00");
  }
  void TearDown() override { clock_.reset(); }

  // A content of merchant `mch` for tag "t" under app "7", channel "c1" and
  // region 0, with the given columns (SQL assignments).
  static int32_t AddContent(const std::string& mch, const std::string& columns) {
    auto& s = MysqlServer::Shared();
    // The content id is saved in @c because the insert into share_relation replaces
    // LAST_INSERT_ID(), which share_access then needs for the relation. `columns` goes into the
    // SQL as it stands, so its values must bring their own quotes.
    EXPECT_EQ(s.RootExec("INSERT INTO share_content SET `mch_id`='" + mch + "', " + columns +
                             "; SET @c = LAST_INSERT_ID();"
                             "INSERT INTO share_relation SET `mch_id`='" +
                             mch +
                             "', `tag`='t', `app_id`='7', `channel_id`='c1';"
                             "INSERT INTO share_access SET `content_id`=@c, "
                             "`relation_id`=LAST_INSERT_ID(), `weight`=1;"
                             "INSERT INTO wechat_appid(`wechat_app_id`,`mch_id`) VALUES ('wx9','" +
                             mch + "')",
                         "share"),
              "");
    // LAST_INSERT_ID() belongs to one connection and this query need not run on the one used
    // above, so the new id is read as the highest. That holds while nothing else inserts contents
    // in between.
    auto [row, err] = db::Engine()->QueryRow("SELECT MAX(`id`) FROM share_content");
    EXPECT_FALSE(err);
    return static_cast<int32_t>(row.Int(0).value_or(0));
  }

  // Inserts in the order given, which the domain rotation test relies on. A failed ASSERT leaves
  // this helper but not the calling test.
  static void AddDomains(const std::string& mch, const std::vector<std::string>& urls) {
    for (const auto& u : urls) {
      ASSERT_FALSE(
          db::Engine()->Exec("INSERT INTO domain(`mch_id`,`url`) VALUES(?,?)", mch, u).second);
    }
  }

  // Optional so that the pin can start in SetUp and end in TearDown instead of lasting as long as
  // the fixture object.
  std::optional<testkit::PinnedLocalClock> clock_;

  // Tag, app and channel repeat the relation AddContent writes; a test that changes one of them
  // here must update the share_relation row too, or the content is not found.
  static Control MakeControl(const std::string& mch, const std::string& app_type = "app") {
    Control c;
    c.mchID = mch;
    c.funcTag = "t";
    c.appType = app_type;
    c.AppID = "7";
    c.ChannelID = "c1";
    c.Region = 440305;
    c.player.OpenID = "o1";
    // Must be set: GetShareData reads ShareSelf and Used through this pointer without a null
    // check.
    c.funCfg = std::make_shared<funcpoint::FuncConf>(funcpoint::NewFuncConf());  // pool 1
    return c;
  }
};

TEST_F(ShareDataTest, ParseSlotKindsAndOnePass) {
  // The explicit types pick the kind of each slot value. The first case joins them without
  // separators: x, -3, 1099511627776 (2 to the 40th), true, and 1.5 with six decimals.
  SlotValues v{{"s", std::string("x")},
               {"i", int32_t{-3}},
               {"l", int64_t{1} << 40},
               {"b", true},
               {"d", 1.5},
               {"loop", std::string("{s}")}};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{s}{i}{l}{b}{d}", "x-31099511627776true1.500000"},
      {"{{s}}", "{x}"},
      {"{s", "{s"},
      {"}{s}{", "}x{"},
      {"{loop}", "{s}"},  // a value is not filled again
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSlot(v, c.in), c.want) << c.in;
  // A name without a value keeps its braces, and filling goes on behind it.
  EXPECT_EQ(ParseSlot(v, "{unknown} {s}"), "{unknown} x");
}

TEST_F(ShareDataTest, GetTextRegionNamesAndSuffixes) {
  // The parent regions come from integer division: 440305 gives province 440000 and city 440300.
  // For 110101 the city "市辖区" loses "市" and becomes "辖区"; the area has that same full name, so it
  // takes over the city's result instead of being shortened itself.
  struct Case {
    int32_t region;
    const char* want;  // "{province}|{city}|{area}"
  } cases[] = {
      {440305, "广东|深圳|南山"},
      {440306, "广东|深圳|宝安"},  // no suffix: the whole name
      {440307, "广东|深圳|中"},    // every occurrence goes
      {150101, "内蒙古||"},        // missing names are empty
      {450101, "广西||"},
      {650101, "新疆||"},
      {810001, "香港||"},
      {110101, "北京|辖区|辖区"},  // area "市辖区" takes the city's shortened name
      {222426, "|延边|安图"},      // 延边朝鲜族自治州 → 延边
      {990001, "X||"},
      {222401, "|延边|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetText(c.region, "{province}|{city}|{area}", nullptr), c.want) << c.region;
  }
  // Region 100000 or below sets nothing; earlier slots of the same map stay.
  SlotValues slots;
  EXPECT_EQ(GetText(440305, "{area}", &slots), "南山");
  // The limit is exclusive, so 100000 reads no names. "{province}" is still filled because the
  // call before set all three region slots, although its text asked for the area alone.
  EXPECT_EQ(GetText(100000, "{area}{province}", &slots), "南山广东");
  EXPECT_EQ(GetText(0, "{area}", nullptr), "{area}");
}

// Region 440305 would normally cause name lookups; a text lacking either brace returns before
// them.
TEST_F(ShareDataTest, TextWithoutBothBracesMakesNoQuery) {
  for (const char* text : {"{province", "province}", "plain", ""}) {
    EXPECT_EQ(GetText(440305, text, nullptr), text);
  }
  EXPECT_EQ(testkit::CountExecuted(kNameQuery), 0);
}

TEST_F(ShareDataTest, ExactLandingURLForAFixedClock) {
  AddContent("land", "`text`='hi {province}', `icon`='i/*.png'");
  AddDomains("land", {"ex.com"});
  Control c = MakeControl("land", "minigame");
  // A hyphen needs no percent-encoding, so this tag must reach the link unchanged. AddContent
  // files the relation under "t", hence the update below.
  c.funcTag = "m-t";
  ASSERT_FALSE(
      db::Engine()->Exec("UPDATE share_relation SET `tag`='m-t' WHERE `mch_id`='land'").second);
  // Unencoded, this open id would add a second from_userid parameter to the link; encoded, it
  // stays a single value.
  c.player.OpenID = "o&from_userid=x";
  auto [d, err] = GetShareData(c);
  ASSERT_FALSE(err) << err.Text();
  // The content has no URL, so the link is built with "http". from_app_id is the app id plus one,
  // 7 + 1 = 8.
  EXPECT_EQ(d.Url,
            "http://dl2.ex.com/landing/redirect/7/c1?from_product_id=7&from_channel_id=c1"
            "&from_wx_id=&from_region=440305&from_share_id=" +
                std::to_string(d.ShareID) +
                "&from_time=1709604000&from_domain=ex.com&from_app_id=8&from_tag=m-t"
                "&from_userid=o%26from_userid%3Dx");
  EXPECT_EQ(d.Domain, "ex.com");
  EXPECT_EQ(d.Text, "hi 广东");
  EXPECT_EQ(d.Title, "hi 广东");
  EXPECT_EQ(d.Icon, "i/440000.png");  // the province a "{province}" text speaks of
  EXPECT_EQ(d.WxID, "");              // a mini game takes no WeChat id
  EXPECT_EQ(testkit::CountExecuted(kWxQuery), 0);
}

TEST_F(ShareDataTest, PayloadByContentKind) {
  // The content id is not known yet, so the row starts with 0 and is pointed at the real content
  // in the loop. It is stored for city 440300 while the control asks for 440305, so the case also
  // needs a city's picture to serve its districts.
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO share_content_region_pic(`share_content_id`,`region`,"
                          "`app_id`,`channel_id`,`url`,`qrcode_url`,`domain`) VALUES "
                          "(0, 440300, '7', 'c1', 'rp.png', 'https://qr/x', 'pic.host')")
                   .second);
  struct Case {
    const char* name;
    std::string columns;
    // Expected payload; "@" in a URL stands for the share id.
    int32_t type;
    // Compared with both Title and Text, which end up equal for these kinds.
    const char* title;
    const char* pic;
    // Set for plain contents alone. With no icon column the picture address is used, its "*"
    // replaced by the region, while Pic keeps the "*".
    const char* icon;
    // A stored "https" counts as no URL and just sets the scheme of the landing link. "{area}" in
    // the last case stays unfilled, because a plain content's URL is filled when it contains
    // "{domain}" and not otherwise.
    const char* url;
    const char* domain;
  } cases[] = {
      {"card", "`type`=3, `card_pic`='card.png', `card_text`='go {city}', `url`='https'", 3,
       "go 深圳", "card.png", "",
       // A card selects no domain: the landing URL has an empty host after "dl2.".
       "https://dl2./landing/redirect/7/c1?from_product_id=7&from_channel_id=c1&from_wx_id=wx9"
       "&from_region=440305&from_share_id=@&from_time=1709604000&from_domain=&from_app_id=8"
       "&from_tag=t&from_userid=o1",
       ""},
      {"app to mini program",
       "`type`=4, `appshare_pic`='a.png', `appshare_text`='a {area}', "
       "`appshare_url`='https://{domain}/p?a={app_id}&c={channel_id}&w={wx_id}&t={ts}'",
       4, "a 南山", "a.png", "", "https://d.one/p?a=7&c=c1&w=wx9&t=2024-03-05%2010%3A00%3A00",
       "d.one"},
      {"region picture", "`type`=1, `pic_type`=2, `text`='rp'", 1, "rp", "rp.png", "",
       "https://qr/x", "pic.host"},
      {"plain with its own URL", "`type`=1, `text`='', `pic`='p/*.png', `url`='https://x/{area}'",
       1, "", "p/*.png", "p/440305.png", "https://x/{area}", ""},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string mch = "kind" + std::to_string(n++);
    const int32_t id = AddContent(mch, c.columns);
    // The picture name singles out the region picture case. The update has no WHERE and so moves
    // every row of the table, here the one inserted above.
    if (c.type == 1 && std::string(c.pic) == "rp.png") {
      ASSERT_FALSE(db::Engine()
                       ->Exec("UPDATE share_content_region_pic SET `share_content_id`=?", id)
                       .second);
    }
    // Every case has a domain available, so an empty expected domain shows that none was selected
    // rather than none found.
    AddDomains(mch, {"d.one"});
    auto [d, err] = GetShareData(MakeControl(mch));
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    std::string url = c.url;
    if (auto at = url.find('@'); at != std::string::npos) url.replace(at, 1, std::to_string(id));
    EXPECT_EQ(d.Type, c.type) << c.name;
    EXPECT_EQ(d.ShareID, id) << c.name;
    EXPECT_EQ(d.Title, c.title) << c.name;
    EXPECT_EQ(d.Text, c.title) << c.name;
    EXPECT_EQ(d.Pic, c.pic) << c.name;
    EXPECT_EQ(d.Icon, c.icon) << c.name;
    EXPECT_EQ(d.Url, url) << c.name;
    EXPECT_EQ(d.Domain, c.domain) << c.name;
    EXPECT_EQ(d.WxID, "wx9") << c.name;
  }
}

TEST_F(ShareDataTest, RequestValuesInTemplatesAreEncodedButTheHostIsNot) {
  AddContent("esc", "`type`=4, `appshare_url`='https://{domain}/p/{channel_id}?a={app_id}'");
  AddDomains("esc", {"h.example"});
  ASSERT_FALSE(db::Engine()
                   ->Exec("UPDATE share_relation SET `channel_id`='c1&x=1/..' "
                          "WHERE `mch_id`='esc'")
                   .second);
  // A mini game skips the WeChat id lookup, which has no row for the unusual channel id set next.
  Control c = MakeControl("esc", "minigame");
  c.ChannelID = "c1&x=1/..";
  auto [d, err] = GetShareData(c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.Url, "https://h.example/p/c1%26x%3D1%2F..?a=7");
}

TEST_F(ShareDataTest, PlainContentWithTextAndDomainURLSelectsTwice) {
  // The non-empty text selects a domain once and "{domain}" in the URL selects again, the second
  // result going into the link. The payloads thus draw X, X and then Y, Y; with one selection
  // each, both links would show X.
  AddContent("twice", "`text`='x', `url`='http://{domain}/l', `domain_loop`=1");
  AddDomains("twice", {"X", "Y"});
  // Loop 1: each domain serves two selections in a row. The first payload
  // makes two, so the second payload's first selection advances.
  EXPECT_EQ(GetShareData(MakeControl("twice")).first.Url, "http://X/l");
  EXPECT_EQ(GetShareData(MakeControl("twice")).first.Url, "http://Y/l");
}

TEST_F(ShareDataTest, Failures) {
  AddContent("nowx", "`text`='x'");
  AddDomains("nowx", {"d"});
  AddContent("nodomain", "`text`='x'");
  AddContent("nopic", "`pic_type`=2");

  Control nowx = MakeControl("nowx");
  nowx.AppID = "8";  // no WeChat id enabled for app 8
  // The relation moves to app 8 along with the control. Otherwise choosing the content, which
  // comes before the WeChat lookup, would fail first with NoShareContent.
  ASSERT_FALSE(
      db::Engine()->Exec("UPDATE share_relation SET `app_id`='8' WHERE `mch_id`='nowx'").second);
  // `want` is matched through the wrapping, while `text` fixes the whole message, including the
  // order of cause and catalogue text. "nodomain" has a text because a plain content without one
  // selects no domain at this point.
  struct Case {
    const char* name;
    Control control;
    errors::Error want;
    const char* text;
  } cases[] = {
      {"no content", MakeControl("nobody"), errs::NoShareContent,
       "no content to share: no content to share"},
      {"no WeChat id", nowx, errs::NoWxAPPID,
       "sql: no rows in result set: no suitable Wechat app id available"},
      {"no domain", MakeControl("nodomain"), errs::NoDomain,
       "get domain failed: no domain available"},
      {"no region picture", MakeControl("nopic"), errs::NoResolveImg,
       "record not found: can't get resolve image for the share content"},
  };
  for (const auto& c : cases) {
    auto [d, err] = GetShareData(c.control);
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
    EXPECT_EQ(err.Text(), c.text) << c.name;
  }
}

TEST_F(ShareDataTest, OwnContentsComeFirstWhenThePointAsksForThem) {
  const int32_t tagged = AddContent("own", "`text`='tagged'");
  // This content hangs on a relation with an empty tag, so the lookup by tag "t" is expected to
  // pass it over.
  ASSERT_EQ(MysqlServer::Shared().RootExec(
                "INSERT INTO share_content SET `mch_id`='own', `text`='own';"
                "SET @c = LAST_INSERT_ID();"
                "INSERT INTO share_relation SET `mch_id`='own', `tag`='', `app_id`='7';"
                "INSERT INTO share_access SET `content_id`=@c, `relation_id`=LAST_INSERT_ID(), "
                "`weight`=1",
                "share"),
            "");
  AddDomains("own", {"d"});
  Control c = MakeControl("own");
  auto [plain, err] = GetShareData(c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(plain.ShareID, tagged);

  auto conf = std::make_shared<funcpoint::FuncConf>(funcpoint::NewFuncConf());
  conf->ShareSelf = true;
  // The control is otherwise unchanged, so the different content comes from ShareSelf alone.
  c.funCfg = conf;
  auto [own, err2] = GetShareData(c);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(own.Text, "own");
}

}  // namespace
}  // namespace sharesrv::share
