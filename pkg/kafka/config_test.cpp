/*
 * Checks how producer settings turn into client-library properties, with no broker involved. A
 * table drives VersionProperties through accepted and refused version strings, and the other tests
 * pass whole configurations to BuildProperties. Results are looked up by property name, so their
 * order in the list is not checked.
 */
#include "pkg/kafka/config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sharesrv::kafka {
namespace {

// Returns the first match if a name occurs twice; the "<unset>" marker keeps a missing property
// distinct from one set to an empty string.
std::string Prop(const Properties& props, const std::string& name) {
  auto it =
      std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name; });
  return it == props.end() ? "<unset>" : it->second;
}

TEST(KafkaVersionTest, MapsToVersionNegotiation) {
  struct Case {
    std::string version;
    std::string api_request;  // empty: an error is expected
    bool no_version = false;
  } cases[] = {
      {"0.10.0.0", "true"}, {"0.10.2.1", "true"}, {"2.1.0", "true"},     {"3.4.0", "true"},
      {"0.9.0.1", "false"}, {"0.8.2.2", "false"}, {"0.0.0.0", "", true}, {"0.0.0", "", true},
      {"", "", true},       {"0.7.2", ""},        {"1.2", ""},           {"1.2.3.4.5", ""},
      {"1..0", ""},         {"v2.1.0", ""},       {"2.1.x", ""},
  };
  for (const auto& c : cases) {
    auto [props, err] = VersionProperties(c.version);
    if (c.api_request.empty()) {
      ASSERT_TRUE(err) << c.version;
      // Compared both ways: "0.0.0" must give ErrNoVersion itself, while "0.7.2" or "1..0" must
      // give some other error.
      EXPECT_EQ(err == ErrNoVersion, c.no_version) << c.version << ": " << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << c.version << ": " << err.Text();
    EXPECT_EQ(Prop(props, "api.version.request"), c.api_request) << c.version;
    EXPECT_EQ(Prop(props, "broker.version.fallback"), c.version) << c.version;
  }
  EXPECT_EQ(ErrNoVersion.Text(), "the version of kafka has not been set");
}

TEST(KafkaConfigTest, ServiceSettingsBecomeClientProperties) {
  Config c;
  c.version = "0.10.0.0";
  c.partitioner = Partitioner::Random;
  c.return_successes = true;
  c.properties["compression.codec"] = "none";
  auto [props, err] = BuildProperties({"10.0.0.1:9092", "10.0.0.2:9092"}, c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Prop(props, "bootstrap.servers"), "10.0.0.1:9092,10.0.0.2:9092");
  EXPECT_EQ(Prop(props, "partitioner"), "random");
  EXPECT_EQ(Prop(props, "acks"), "1");
  // message_timeout was left at 0, which becomes the default of 5 s.
  EXPECT_EQ(Prop(props, "message.timeout.ms"), "5000");
  EXPECT_EQ(Prop(props, "compression.codec"), "none");

  c.partitioner = Partitioner::Hash;
  c.required_acks = RequiredAcks::WaitForAll;
  auto [hashed, herr] = BuildProperties({"b:9092"}, c);
  ASSERT_FALSE(herr);
  EXPECT_EQ(Prop(hashed, "partitioner"), "fnv1a_random");
  EXPECT_EQ(Prop(hashed, "acks"), "-1");
}

TEST(KafkaConfigTest, RefusesWhatCannotWork) {
  Config no_version;
  no_version.return_successes = true;
  EXPECT_TRUE(BuildProperties({"b:9092"}, no_version).second == ErrNoVersion);

  // Only return_successes is left at its default of false, so the refusal must come from it.
  Config no_reports;
  no_reports.version = "0.10.0.0";
  auto [p1, e1] = BuildProperties({"b:9092"}, no_reports);
  ASSERT_TRUE(e1);
  EXPECT_NE(e1.Text().find("return_successes"), std::string::npos);

  Config ok;
  ok.version = "0.10.0.0";
  ok.return_successes = true;
  auto [p2, e2] = BuildProperties({}, ok);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Text(), "kafka: no brokers given");
}

}  // namespace
}  // namespace sharesrv::kafka
