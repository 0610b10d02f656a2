/*
 * Builds the texts a demo of the local stack needs: fixture SQL, a merchant entry, sample
 * requests, and shell commands to send them and read a topic. Nothing is executed here; each
 * function returns a string or a DemoRequest for the caller to use. The fixtures and requests
 * share the kDemo constants, so the rows match what the requests ask for. One secret has to go
 * into both DemoMerchantLine and SignedCurl, or the signatures will not fit the merchant.
 */
#include "testing/stack/demo.h"

#include <fmt/format.h>

#include "internal/middleware/middleware.h"
#include "internal/utils/uuid.h"

namespace sharesrv::stack {
// Within single quotes the shell treats everything literally except the quote itself. That one is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string DemoSecret() {
  return utils::UUID();
}

// The statements must run in order on one session, because they pass ids along through @c and
// LAST_INSERT_ID().
std::string DemoFixtureSQL() {
  // Share to a group (2) on iOS and Android apps (platform mask 3), a daily
  // limit high enough for a benchmark; the mini-game point under "m-".
  const std::string func = R"({"allow_action_type":2,"platform":3,"daily_limit":1000000000})";
  const std::string mini = R"({"allow_action_type":10,"platform":15,"daily_limit":1000000000})";
  const std::string limit =
      R"({"ad_channel_appid":{"c1":["7"]},"fission_user_share_count":3,)"
      R"("mini_game_share_show_limit":1000000000,"app_share_show_limit":1000000000})";
  // The content id is saved in @c because the next insert into share_relation changes
  // LAST_INSERT_ID(). Both relations, the plain tag and the "m-" one, then link to the same
  // content row. Doubled braces are fmt escapes, so the award is stored as {"15":100}; the JSON
  // passed in as arguments is not scanned again and keeps single braces.
  return fmt::format(
      R"(INSERT INTO `func` (`mch_id`,`tag`,`conf`) VALUES ('{mch}','{tag}','{func}'),('{mch}','m-{tag}','{mini}');
INSERT INTO `limit` (`mch_id`,`conf`) VALUES ('{mch}','{limit}');
INSERT INTO share_content SET `mch_id`='{mch}', `type`=2, `title`='Come and play',
  `text`='A gift is waiting', `pic`='https://static.demo.test/share.png', `icon`='https://static.demo.test/icon.png',
  `url`='https://play.demo.test/landing', `card_pic`='https://static.demo.test/card.png', `card_text`='Join me';
SET @c = LAST_INSERT_ID();
INSERT INTO share_relation SET `mch_id`='{mch}', `tag`='{tag}', `app_id`='{app}', `channel_id`='{chan}';
INSERT INTO share_access SET `content_id`=@c, `relation_id`=LAST_INSERT_ID(), `weight`=1;
INSERT INTO share_relation SET `mch_id`='{mch}', `tag`='m-{tag}', `app_id`='{app}', `channel_id`='{chan}';
INSERT INTO share_access SET `content_id`=@c, `relation_id`=LAST_INSERT_ID(), `weight`=1;
INSERT INTO domain (`mch_id`,`url`,`region`,`status`,`used`) VALUES
  ('{mch}','https://a.demo.test',0,1,1),('{mch}','https://b.demo.test',0,1,1);
INSERT INTO wechat_appid (`wechat_app_id`,`mch_id`) VALUES ('wxdemo0001','{mch}');
INSERT INTO wechat_relation (`id`,`app_id`,`channel_id`) VALUES (1,'{app}','{chan}');
INSERT INTO wechat_access (`wechat_appid`,`relation_id`) VALUES ('wxdemo0001',1);
INSERT INTO func_award (`func`,`mch_id`,`awards`,`limit_num`,`awards_type`,`remark`,`day_limit`) VALUES
  ('{tag}','{mch}','{{"15":100}}',3,0,'demo award',3);
INSERT INTO province (`province_id`,`name`) VALUES (44,'Guangdong');
INSERT INTO city (`city_id`,`province_id`,`name`) VALUES (4403,44,'Shenzhen');
INSERT INTO area (`area_id`,`city_id`,`name`) VALUES ({region},4403,'Nanshan');
)",
      fmt::arg("mch", kDemoMch), fmt::arg("tag", kDemoTag), fmt::arg("func", func),
      fmt::arg("mini", mini), fmt::arg("limit", limit), fmt::arg("app", kDemoAppID),
      fmt::arg("chan", kDemoChannel), fmt::arg("region", kDemoRegion));
}

// The secret goes into the JSON without escaping, so it must hold no quote or backslash; a UUID
// has neither.
std::string DemoMerchantLine(const std::string& secret) {
  return fmt::format(
      R"({{"id":1,"name":"{}","secret":"{}","desc":"demo merchant","only_success":true}})",
      kDemoMch, secret);
}

DemoRequest LimitRequest() {
  // The empty body tells SignedCurl to add no content type and no data.
  return {"GET", "/share/v2/limit?app_type=app&platform=2", ""};
}

// The tag, app, channel and region are those of the fixture rows. The region is a JSON number, so
// its placeholder has no quotes.
DemoRequest ShareRequest() {
  return {
      "POST", "/share/v2/share",
      fmt::format(R"({{"app_type":"app","func":"{}","app_id":"{}","channel_id":"{}","platform":2,)"
                  R"("region":{},"gameid":1,"roomid":1,"regdate":"2024-01-01 00:00:00"}})",
                  kDemoTag, kDemoAppID, kDemoChannel, kDemoRegion)};
}

DemoRequest ReportRequest() {
  return {
      "POST", "/share/v2/report",
      fmt::format(R"({{"app_type":"app","func":"{}","app_id":"{}","channel_id":"{}","platform":2,)"
                  R"("region":{},"type":"ad","method":4,"result":1}})",
                  kDemoTag, kDemoAppID, kDemoChannel, kDemoRegion)};
}

// The signature is the MD5 of merchant, open id, request id and secret joined in that order with
// no separator. The first three also travel as headers and must be the same values there. Path and
// body are not part of it, so a new `req_id` changes the signature while a new body does not.
std::string SignedCurl(int port, const DemoRequest& req, const std::string& secret,
                       const std::string& req_id) {
  const std::string sign =
      middleware::GetMD5ToLow(std::string(kDemoMch) + kDemoOpenID + req_id + secret);
  // The URL is quoted because a query such as "?app_type=app&platform=2" holds an & that the shell
  // would take as the end of the command.
  std::string cmd =
      fmt::format("curl -sS --max-time 5 -X {} {} -H {} -H {} -H {} -H {}", req.method,
                  ShellQuote(fmt::format("http://127.0.0.1:{}{}", port, req.path)),
                  ShellQuote(std::string("X-MCH-ID: ") + kDemoMch),
                  ShellQuote(std::string("X-OPENID: ") + kDemoOpenID),
                  ShellQuote("X-REQ-ID: " + req_id), ShellQuote("X-SIGN: " + sign));
  if (!req.body.empty()) {
    // With --data-raw, curl sends the body as it is, even if it starts with @, which --data would
    // read as a file name.
    cmd += " -H 'Content-Type: application/json' --data-raw " + ShellQuote(req.body);
  }
  return cmd;
}

std::string KcatCommand(const std::string& bootstrap, const std::string& topic) {
  // Reads from the oldest message and, through -e, exits at the end of the topic instead of
  // waiting for more.
  return "kcat -C -e -b " + bootstrap + " -t " + topic +
         " -o beginning -X api.version.request=true -X broker.version.fallback=0.10.0.0";
}

}  // namespace sharesrv::stack
