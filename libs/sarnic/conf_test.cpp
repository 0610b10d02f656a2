/*
 * Checks how settings are read from the process environment and from a JSON file, and that the
 * written JSON reads back to the same text. The environment tests run a table of cases through
 * NewConfWithENV, wiping the shared variables around each test and before each case. The file
 * tests write each text into a temporary folder, load it with NewConf and remove the folder
 * afterwards.
 */
#include "libs/sarnic/conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/harness/process.h"

namespace sarnic {
namespace {

// Clear unsets exactly these names. A setting read from another variable has to be added here, or
// a value left by the shell or by an earlier case could change a result.
constexpr const char* kVars[] = {"sarnic_appid", "sarnic_cluster", "sarnic_namespaces",
                                 "sarnic_ip",    "sarnic_tagname", "sarnic_onenamespacemode"};

// The environment belongs to the whole process, so it is cleared before a test as well as after
// it.
class Env : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) unsetenv(v);
  }
};

TEST_F(Env, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    Conf want;
  };
  // Each expected Conf is filled by position, in the order its fields are declared, so reordering
  // the fields changes what these rows mean. With no namespaces variable the expected list holds
  // one empty name, not zero names. Splitting "server.yaml, app ,,x" gives four names: the blanks
  // around "app" stay and the empty piece counts.
  const Case cases[] = {
      {{{"sarnic_appid", "app1"}, {"sarnic_ip", "127.0.0.1:8080"}},
       true,
       {"app1", "default", {""}, "127.0.0.1:8080", false, "", false}},
      {{{"sarnic_appid", "app1"},
        {"sarnic_ip", "h"},
        {"sarnic_cluster", "c1"},
        {"sarnic_namespaces", "server.yaml, app ,,x"},
        {"sarnic_tagname", "yaml"},
        {"sarnic_onenamespacemode", "1"}},
       true,
       {"app1", "c1", {"server.yaml", " app ", "", "x"}, "h", true, "yaml", false}},
      {{{"sarnic_appid", "a"},
        {"sarnic_ip", "h"},
        {"sarnic_cluster", ""},
        {"sarnic_onenamespacemode", "yes"}},
       true,
       {"a", "default", {""}, "h", true, "", false}},
      {{{"sarnic_appid", "a"}, {"sarnic_ip", "h"}, {"sarnic_onenamespacemode", "YES"}},
       true,
       {"a", "default", {""}, "h", false, "", false}},
      {{{"sarnic_appid", "a"}, {"sarnic_ip", "h"}, {"sarnic_onenamespacemode", "true"}},
       true,
       {"a", "default", {""}, "h", false, "", false}},
      {{{"sarnic_appid", "a"}}, false, {}},
      {{{"sarnic_ip", "h"}}, false, {}},
      {{{"sarnic_appid", ""}, {"sarnic_ip", "h"}}, false, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Without this, the cluster set by the second case would still be present in the fourth, which
    // expects "default".
    Clear();
    for (const auto& [k, v] : cases[i].env) setenv(k.c_str(), v.c_str(), 1);
    auto [c, err] = NewConfWithENV();
    if (!cases[i].ok) {
      ASSERT_TRUE(err) << i;
      EXPECT_EQ(err.Text(), "environment variable not set");
      // Failed cases stop here, as their expected Conf is just a placeholder.
      continue;
    }
    ASSERT_FALSE(err) << i;
    const Conf& w = cases[i].want;
    EXPECT_EQ(c.AppID, w.AppID) << i;
    EXPECT_EQ(c.Cluster, w.Cluster) << i;
    EXPECT_EQ(c.NameSpaceNames, w.NameSpaceNames) << i;
    EXPECT_EQ(c.IP, w.IP) << i;
    EXPECT_EQ(c.OneNamespaceMode, w.OneNamespaceMode) << i;
    EXPECT_EQ(c.TagName, w.TagName) << i;
    EXPECT_FALSE(c.EnableLocalCache) << i;
  }
}

class File : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = sharesrv::testkit::MakeTempDir("sarnic-conf"); }
  void TearDown() override { sharesrv::testkit::RemoveTree(dir_); }
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the path is returned. A second call in the same test replaces the first file.
  std::string Write(const std::string& text) {
    std::string p = dir_ + "/sarnic.json";
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

TEST_F(File, SettingsFromTheFile) {
  // The extra key "other" shows that unknown members are ignored.
  auto [c, err] = NewConf(Write(R"({"appId":"app1","namespaceNames":["server.yaml","b"],"ip":"h:1",
      "oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":true,"other":[1]})"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.AppID, "app1");
  EXPECT_EQ(c.Cluster, "");  // no default from the file
  EXPECT_EQ(c.NameSpaceNames, (std::vector<std::string>{"server.yaml", "b"}));
  EXPECT_EQ(c.IP, "h:1");
  EXPECT_TRUE(c.OneNamespaceMode);
  EXPECT_EQ(c.TagName, "yaml");
  EXPECT_TRUE(c.EnableLocalCache);

  // The written form reads back the same, empty settings left out.
  auto [back, err2] = NewConf(Write(ToJSON(c)));
  ASSERT_FALSE(err2);
  // Conf is compared through its JSON form, which covers the fields in one step.
  EXPECT_EQ(ToJSON(back), ToJSON(c));
  EXPECT_EQ(ToJSON(Conf{}), R"({"enable_local_cache":false})");
}

TEST_F(File, BadFilesFail) {
  // Broken JSON, a list at the top level, and values or list elements of the wrong type.
  const char* bad[] = {"{",
                       "[]",
                       R"({"appId":1})",
                       R"({"namespaceNames":"x"})",
                       R"({"enable_local_cache":"yes"})",
                       R"({"namespaceNames":[1]})"};
  for (const char* text : bad) {
    auto [c, err] = NewConf(Write(text));
    EXPECT_TRUE(err) << text;
  }
  ::testing::internal::CaptureStdout();
  auto [c, err] = NewConf(dir_ + "/absent.json");
  // Ends the capture before the assertion below, which may leave the test early.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "err: " + err.Text() + "\n");
}

}  // namespace
}  // namespace sarnic
