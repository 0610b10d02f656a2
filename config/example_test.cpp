// The example document against the decoder. The decoder ignores keys it
// does not know and falls back to a match without letter case, so loading
// the example proves little: its keys are compared with the key tables, in
// both directions and exactly, and it must pass the start-up checks.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/example.h"
#include "libs/sarnic/unmarshal.h"
#include "libs/sarnic/value.h"
#include "pkg/log/testing.h"
#include "pkg/web/mode.h"

namespace sharesrv::config {
namespace {

constexpr std::string_view kTag = "yaml";

template <typename R>
std::set<std::string> KeysOf() {
  std::set<std::string> keys;
  for (const auto& f : SarnicFields(static_cast<const R*>(nullptr))) {
    std::string_view key = f.KeyFor(kTag);
    if (!key.empty()) keys.emplace(key);
  }
  return keys;
}

// The record behind each section of server.yaml, by its key. A section added
// to EntityServer fails below until it is named here.
struct Section {
  std::string_view key;
  std::set<std::string> fields;
};
const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = {
      {"mysql", KeysOf<EntityMysql>()},       {"redis", KeysOf<EntityRedis>()},
      {"award_redis", KeysOf<EntityRedis>()}, {"oss", KeysOf<EntityOss>()},
      {"nacos", KeysOf<EntityNacos>()},       {"log", KeysOf<EntityLog>()},
      {"keys", KeysOf<EntityKeys>()},         {"prop_server", KeysOf<EntityPropServer>()},
      {"kafka", KeysOf<EntityKafka>()},       {"quelt", KeysOf<EntityQuelt>()},
  };
  return sections;
}

const Section* SectionOf(std::string_view key) {
  for (const auto& s : Sections()) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

std::set<std::string> KeysIn(const sarnic::Value& map) {
  std::set<std::string> keys;
  for (const auto& e : map.map) keys.insert(e.first);
  return keys;
}

// What `got` lacks of `want`, as "a, b".
std::string Lacking(const std::set<std::string>& want, const std::set<std::string>& got) {
  std::string out;
  for (const auto& k : want) {
    if (got.count(k) == 0) out += (out.empty() ? "" : ", ") + k;
  }
  return out;
}

sarnic::Value ParseExample() {
  auto [doc, err] = sarnic::ParseYAML(ExampleYaml());
  EXPECT_FALSE(err) << err.Text();
  return doc;
}

TEST(Example, ParsesAsAMap) {
  auto doc = ParseExample();
  EXPECT_EQ(doc.kind, sarnic::Value::Kind::kMap);
}

TEST(Example, TopLevelKeysAreExactlyTheDecodersKeys) {
  auto doc = ParseExample();
  auto want = KeysOf<EntityServer>();
  auto got = KeysIn(doc);
  EXPECT_EQ(Lacking(want, got), "") << "keys the decoder reads, missing from the example";
  EXPECT_EQ(Lacking(got, want), "") << "keys of the example the decoder never reads";
}

TEST(Example, EverySectionHoldsExactlyItsRecordsKeys) {
  auto doc = ParseExample();
  for (const auto& e : doc.map) {
    if (e.second.kind != sarnic::Value::Kind::kMap) continue;
    const Section* s = SectionOf(e.first);
    ASSERT_NE(s, nullptr) << "section " << e.first << ": name its record in Sections()";
    auto got = KeysIn(e.second);
    EXPECT_EQ(Lacking(s->fields, got), "") << "section " << e.first << ": keys missing";
    EXPECT_EQ(Lacking(got, s->fields), "") << "section " << e.first << ": keys nothing reads";
  }
  // Every record named here is a section the decoder reads, given as a map.
  auto server_keys = KeysOf<EntityServer>();
  for (const auto& s : Sections()) {
    EXPECT_EQ(server_keys.count(std::string(s.key)), 1u) << s.key << " is no key of server.yaml";
    const sarnic::Value* v = sarnic::FindEntry(doc, s.key);
    ASSERT_NE(v, nullptr) << s.key;
    EXPECT_EQ(v->kind, sarnic::Value::Kind::kMap) << s.key;
  }
}

// Decoded as the configuration client decodes it: every value has the type
// its field takes (a text where an integer belongs is an error), and
// nothing is left at its zero value by a key spelt otherwise.
TEST(Example, DecodesWithoutErrors) {
  sarnic::Value all = sarnic::Value::Map();
  all.map.emplace_back("server.yaml", ParseExample());
  EntityConf conf;
  auto err = sarnic::Decode(all, kTag, conf);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(conf.Server);
  const EntityServer& s = *conf.Server;
  EXPECT_NE(s.RPCPort, 0);
  EXPECT_NE(s.HTTPPort, 0);
  ASSERT_TRUE(s.Mysql && s.Redis && s.AwardRedis && s.Oss && s.Nacos && s.Log && s.PropServer &&
              s.KafKa && s.Quelt);
  EXPECT_FALSE(s.Mysql->Db.empty());
  EXPECT_NE(s.Redis->DB, s.AwardRedis->DB) << "the two Redis sections share a database";
  EXPECT_FALSE(s.KafKa->Brokers.empty());
}

// The checks start-up makes before it serves: the sections it needs, the
// log section the logger is set up with, and a run mode the HTTP server
// accepts.
TEST(Example, PassesTheStartUpChecks) {
  log::CaptureForTest capture;
  log::ResetForTest();
  sarnic::Value all = sarnic::Value::Map();
  all.map.emplace_back("server.yaml", ParseExample());
  EntityConf conf;
  ASSERT_FALSE(sarnic::Decode(all, kTag, conf));
  ResetForTest();
  auto err = LoadConfig(conf);
  ASSERT_FALSE(err) << err.Text();
  const char* missing = MissingSection(Current().get());
  EXPECT_EQ(missing, nullptr) << "missing section " << missing;
  const std::string mode = RunMode();
  EXPECT_TRUE(mode.empty() || mode == "debug" || mode == "release" || mode == "test") << mode;
  auto merr = web::SetMode(mode);
  EXPECT_FALSE(merr) << merr.Text();
  ResetForTest();
  log::ResetForTest();
}

// The check itself: each required section, taken away, is the one named.
TEST(MissingSection, NamesTheFirstSectionAbsent) {
  EXPECT_STREQ(MissingSection(nullptr), "log");
  sarnic::Value all = sarnic::Value::Map();
  all.map.emplace_back("server.yaml", ParseExample());
  EntityConf conf;
  ASSERT_FALSE(sarnic::Decode(all, kTag, conf));
  const EntityServer full = *conf.Server;
  struct Case {
    const char* want;
    void (*drop)(EntityServer&);
  };
  const Case cases[] = {
      {"log", [](EntityServer& s) { s.Log.reset(); }},
      {"mysql", [](EntityServer& s) { s.Mysql.reset(); }},
      {"redis", [](EntityServer& s) { s.Redis.reset(); }},
      {"award_redis", [](EntityServer& s) { s.AwardRedis.reset(); }},
      {"nacos", [](EntityServer& s) { s.Nacos.reset(); }},
  };
  for (const auto& c : cases) {
    EntityServer s = full;
    c.drop(s);
    const char* got = MissingSection(&s);
    ASSERT_NE(got, nullptr) << c.want;
    EXPECT_STREQ(got, c.want);
  }
  EntityServer optional_gone = full;
  optional_gone.Oss.reset();
  optional_gone.KafKa.reset();
  optional_gone.Quelt.reset();
  optional_gone.PropServer.reset();
  EXPECT_EQ(MissingSection(&optional_gone), nullptr);
}

}  // namespace
}  // namespace sharesrv::config
