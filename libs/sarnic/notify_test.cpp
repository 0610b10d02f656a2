/*
 * Pins the exact text of the request URLs and the way replies are decoded. The URL tests compare
 * whole strings, so a change in escaping or parameter order shows up at once. The repository and
 * decoding tests cover the edges: omitted members, nulls, unknown keys and values of the wrong
 * kind.
 */
#include "libs/sarnic/notify.h"

#include <gtest/gtest.h>

namespace sarnic {
namespace {

// The id list goes through the real ToString, so this also covers the step from repository to URL:
// "[{" becomes "%5B%7B" and the id -1 keeps its minus sign.
TEST(URLs, ExactTexts) {
  Conf c;
  c.AppID = "app 1&x";
  c.Cluster = "default";
  c.IP = "10.0.0.1:8080";
  NotificationRepo repo;
  repo.SetNotificationID("server.yaml", kDefaultNotificationID);
  EXPECT_EQ(repo.ToString(), R"([{"namespaceName":"server.yaml","notificationId":-1}])");
  EXPECT_EQ(NotificationURL(c, repo.ToString()),
            "http://10.0.0.1:8080/notifications/v2?appId=app+1%26x&cluster=default&notifications="
            "%5B%7B%22namespaceName%22%3A%22server.yaml%22%2C%22notificationId%22%3A-1%7D%5D");
  EXPECT_EQ(ConfigURL(c, "server.yaml", "2026+abc/=", "192.168.1.2"),
            "http://10.0.0.1:8080/configs/app+1%26x/default/server.yaml?releaseKey=2026+abc/"
            "=&ip=192.168.1.2");
  // An empty cluster leaves an empty path segment, seen as "//" in the expected URL.
  c.Cluster = "";
  EXPECT_EQ(ConfigURL(c, "a b", "", ""),
            "http://10.0.0.1:8080/configs/app+1%26x//a+b?releaseKey=&ip=");
  EXPECT_EQ(QueryEscape("aZ09-_.~ /?#é"), "aZ09-_.~+%2F%3F%23%C3%A9");
}

// Covers a missing port, user information, IPv6 brackets and a path after the port. An empty
// address stays empty and does not become ":80".
TEST(URLs, CentreAddrNamesHostAndPortOnly) {
  const struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"config.internal", "config.internal:80"},
      {"user:secret@10.0.0.1:8080", "10.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::1]", "[::1]:80"},
      {"10.0.0.1:8080/prefix", "10.0.0.1:8080"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Conf conf;
    conf.IP = c.ip;
    EXPECT_EQ(CentreAddr(conf), c.want) << c.ip;
  }
}

TEST(URLs, ReleaseKeysEscapeOnlyWhatCannotStandInAQueryValue) {
  Conf c;
  c.AppID = "app";
  c.Cluster = "default";
  c.IP = "10.0.0.1";
  // The key is a std::string because one case contains a zero byte; it is built with an explicit
  // length of 5, as a C string would end before that byte.
  struct Case {
    std::string key;
    std::string query;
  };
  // "%2B" must become "%252B": sent unchanged, it would be read back as "+", a different key.
  // "r&ip=x" must not start a second ip parameter.
  const Case cases[] = {
      {"20261217+r1", "20261217+r1"},
      {"a=b/c?d:@!$'()*,;-._~", "a=b/c?d:@!$'()*,;-._~"},
      {"r 1", "r%201"},
      {"r#1", "r%231"},
      {"r&ip=x", "r%26ip=x"},
      {"50%", "50%25"},
      {"%2B", "%252B"},
      {std::string("a\x01\n\x7f\0", 5), "a%01%0A%7F%00"},
      {"ü", "%C3%BC"},
      {"<\"[]{}|\\^`>", "%3C%22%5B%5D%7B%7D%7C%5C%5E%60%3E"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ConfigURL(c, "ns", k.key, "192.168.1.2"),
              "http://10.0.0.1/configs/app/default/ns?releaseKey=" + k.query + "&ip=192.168.1.2")
        << k.key;
  }
}

// The map orders by name, so the empty name comes first although it was set last.
TEST(NotificationRepo, OmitsZeroIdsAndEmptyNames) {
  NotificationRepo repo;
  repo.SetNotificationID("b", 0);
  repo.SetNotificationID("a", 7);
  repo.SetNotificationID("", 3);
  EXPECT_EQ(
      repo.ToString(),
      R"([{"notificationId":3},{"namespaceName":"a","notificationId":7},{"namespaceName":"b"}])");
  repo.ResetAll(-1);
  int64_t id = 0;
  ASSERT_TRUE(repo.Get("b", id));
  EXPECT_EQ(id, -1);
  // Neither ResetAll nor a failed Get adds a name.
  EXPECT_FALSE(repo.Get("c", id));
}

// Shows that "messages" is skipped, that keys match in any letter case, and that a null element
// counts as a third, default entry.
TEST(Decoding, PollReplies) {
  auto [list, err] = DecodeNotifications(
      R"([{"namespaceName":"a","notificationId":12,"messages":{}},{"NAMESPACENAME":"b"},null])");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].NamespaceName, "a");
  EXPECT_EQ(list[0].NotificationID, 12);
  EXPECT_EQ(list[1].NamespaceName, "b");
  EXPECT_EQ(list[1].NotificationID, 0);
  // These fail as a whole; 1.5 is refused and not rounded to an id.
  for (const char* bad : {"{}", "[1]", R"([{"notificationId":"x"}])", R"([{"notificationId":1.5}])",
                          R"([{"namespaceName":1}])", "[", "x"}) {
    EXPECT_TRUE(DecodeNotifications(bad).second) << bad;
  }
}

TEST(Decoding, FetchReplies) {
  auto [r, err] = DecodeResult(
      R"({"appId":"a","namespaceName":"n","configurations":{"k":"v","e":""},"releaseKey":"r+1"})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.NamespaceName, "n");
  EXPECT_EQ(r.ReleaseKey, "r+1");
  EXPECT_EQ(r.Configurations, (std::map<std::string, std::string>{{"k", "v"}, {"e", ""}}));
  // Null configurations are accepted and read as none.
  auto [none, err2] = DecodeResult(R"({"namespaceName":"n","configurations":null})");
  ASSERT_FALSE(err2);
  EXPECT_TRUE(none.Configurations.empty());
  for (const char* bad : {"[]", R"({"configurations":{"k":1}})", R"({"configurations":[]})",
                          R"({"releaseKey":5})", "{"}) {
    auto [x, e] = DecodeResult(bad);
    ASSERT_TRUE(e) << bad;
    // The refused releaseKey is 5, so its digit in the message would mean that the value had
    // leaked into the error.
    EXPECT_EQ(e.Text().find("5"), std::string::npos) << e.Text();
  }
}

}  // namespace
}  // namespace sarnic
