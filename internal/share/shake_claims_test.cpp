/*
 * Checks the peek, claim and restore of a shake slot through a Redis client, comparing both the
 * returned status and the bytes left in the hash. A test stores raw text in one player's field,
 * runs a script on it and reads the field back, so a changed blank, escape or neighbouring slot
 * fails the comparison. The claim and restore tests build up state: a token used in one step
 * decides the outcome of later ones, so the steps can't be reordered freely.
 */
#include "internal/share/shake_claims.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/share/award_test_env.h"

namespace sharesrv::share {
namespace {

using awardtest::Env;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "shake_award_2024-03-05";

class ShakeClaims : public ::testing::Test {
 protected:
  void SetUp() override { Env::Get().Reset(); }
  static Env& env() { return Env::Get(); }
  static redis::Client& rds() { return env().client(); }
  static void Store(const std::string& text) { env().Cmd({"HSET", std::string(kKey), "77", text}); }
  static std::string Stored() { return env().Cmd({"HGET", std::string(kKey), "77"}); }
};

TEST_F(ShakeClaims, FindsTheLastTopLevelMemberOfTheIndex) {
  struct Case {
    const char* name;
    std::string text;
    std::string index;
    std::optional<std::string> slot;  // the bytes found; none: no slot
  };
  // An index matches only a whole, decoded top-level key. In "escaped key", hex 32 is 50, the
  // character 2, so the key reads as "2"; with the backslash itself escaped, the key is six
  // characters long and doesn't match. In "cut short", slot 2 is complete, but the scan fails at
  // the unclosed value of "3" and drops the earlier find.
  const Case cases[] = {
      {"plain", R"({"2":[0,1,0,0,0]})", "2", "[0,1,0,0,0]"},
      {"blanks kept", "{ \"1\" :\t[3, 2,1,0,0] ,\n\"2\":[0,10,0,5,6] }", "1", "[3, 2,1,0,0]"},
      {"brackets and quotes in texts", R"({"x":"a\"}]{[\\","2":[1,2,3,4,5]})", "2", "[1,2,3,4,5]"},
      {"nested members are not slots", R"({"o":{"2":[9,9,9,9,9]},"2":[1,1,0,0,0]})", "2",
       "[1,1,0,0,0]"},
      {"only nested", R"({"o":{"2":[9]}})", "2", std::nullopt},
      {"the last of two", R"({"2":[1,1,0,0,0],"3":[0],"2":[3,4,0,0,0]})", "2", "[3,4,0,0,0]"},
      {"escaped key", R"({"\u0032":[4,4,0,0,0]})", "2", "[4,4,0,0,0]"},
      {"escaped backslash is no digit", R"({"\\u0032":[4,4,0,0,0]})", "2", std::nullopt},
      {"scalars skipped", R"({"a":true,"b":-1.5e3,"c":null,"-3":[1,2,3,4,5]})", "-3",
       "[1,2,3,4,5]"},
      {"number texts as written", R"({"7":[0,1.50,0,1e2,-0]})", "7", "[0,1.50,0,1e2,-0]"},
      {"scalar slot", R"({"2":17})", "2", "17"},
      {"prefix of another key", R"({"12":[1,1,0,0,0]})", "2", std::nullopt},
      {"empty object", "{}", "2", std::nullopt},
      {"null", "null", "2", std::nullopt},
      {"no object", "[[0,1,0,0,0]]", "2", std::nullopt},
      {"cut short", R"({"2":[0,100,0,1,2],"3":[7,)", "2", std::nullopt},
      {"cut inside a text", R"({"2":[0,1,0,0,0],"x":"ab)", "2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.text);
    auto [peek, err] = PeekShakeSlot(rds(), kKey, "77", c.index);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(peek.has_field);
    EXPECT_EQ(peek.text, c.text);
    ASSERT_EQ(peek.has_slot, c.slot.has_value());
    if (c.slot) {
      EXPECT_EQ(peek.Slot(), *c.slot);
    }
  }
  auto [none, err] = PeekShakeSlot(rds(), kKey, "78", "2");
  ASSERT_FALSE(err);
  EXPECT_FALSE(none.has_field);
  EXPECT_FALSE(none.has_slot);
}

TEST_F(ShakeClaims, ClaimRewritesOnlyTheSlotAndRecordsIt) {
  const std::string text = "{\"1\": [3,2,1,0,0], \"2\" : [0, 10,0,5,6],\"x\":\"keep\\u00e9\"}";
  Store(text);
  auto [claim, err] =
      ClaimShakeSlot(rds(), kKey, "77", "2", "[0, 10,0,5,6]", "[0,10,1,5,6]", "award_claim:t1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(claim.status, ClaimStatus::kTaken);
  EXPECT_EQ(Stored(), "{\"1\": [3,2,1,0,0], \"2\" : [0,10,1,5,6],\"x\":\"keep\\u00e9\"}");
  EXPECT_EQ(env().Cmd({"HGETALL", "award_claim:t1"}),
            "state\ntaken\nvalue\n[0, 10,0,5,6]\nafter\n[0,10,1,5,6]\nindex\n2");
  int ttl = std::stoi(env().Cmd({"TTL", "award_claim:t1"}));
  // TTL answers -1 for a key without expiry and -2 for a missing key, so this lower bound also
  // proves that the expiry was set.
  EXPECT_GT(ttl, 86400);
  EXPECT_LE(ttl, kClaimTokenTTL.count());

  // The same token again, or another slot text than expected: nothing taken.
  const std::string now = Stored();
  struct Case {
    const char* name;
    std::string expect;
    std::string token;
    ClaimStatus status;
  };
  // The first case expects the slot's current text, so only the used token can refuse it. The
  // second has a fresh token but the text from before the claim, so the byte comparison refuses
  // it.
  const Case cases[] = {
      {"token used", "[0,10,1,5,6]", "award_claim:t1", ClaimStatus::kSpent},
      {"slot changed", "[0, 10,0,5,6]", "award_claim:t2", ClaimStatus::kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [again, aerr] = ClaimShakeSlot(rds(), kKey, "77", "2", c.expect, "[9]", c.token);
    ASSERT_FALSE(aerr);
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(Stored(), now);
  }
  // A refused claim writes no token key, so the token isn't used up.
  EXPECT_EQ(env().Cmd({"EXISTS", "award_claim:t2"}), "0");
  auto [gone, gerr] = ClaimShakeSlot(rds(), kKey, "77", "5", "[0]", "[1]", "award_claim:t3");
  ASSERT_FALSE(gerr);
  EXPECT_EQ(gone.status, ClaimStatus::kGone);
}

TEST_F(ShakeClaims, RestoreRunsOnceThroughTheToken) {
  const std::string text = R"({"1":[0,5,0,0,0], "2":[7,80,0,1,2]})";
  Store(text);
  ASSERT_EQ(ClaimShakeSlot(rds(), kKey, "77", "2", "[7,80,0,1,2]", "[7,50,1,1,2]", "award_claim:r")
                .first.status,
            ClaimStatus::kTaken);
  // Another slot claimed meanwhile stays claimed.
  ASSERT_EQ(ClaimShakeSlot(rds(), kKey, "77", "1", "[0,5,0,0,0]", "[0,5,1,0,0]", "award_claim:o")
                .first.status,
            ClaimStatus::kTaken);
  const RestoreStatus want[] = {RestoreStatus::kRestored, RestoreStatus::kAlreadyRestored,
                                RestoreStatus::kAlreadyRestored};
  // The first run swaps slot 2 back inside the text as it is now, which keeps slot 1's later
  // claim. The next runs stop at the token's "restored" state before looking at the slot.
  for (RestoreStatus w : want) {
    auto [st, err] = RestoreShakeSlot(rds(), kKey, "77", "award_claim:r", 2s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(st, w);
    EXPECT_EQ(Stored(), R"({"1":[0,5,1,0,0], "2":[7,80,0,1,2]})");
  }

  // The game side rewrote the slot meanwhile: left alone; a void token restores nothing.
  Store(text);
  ASSERT_EQ(ClaimShakeSlot(rds(), kKey, "77", "2", "[7,80,0,1,2]", "[7,50,1,1,2]", "award_claim:s")
                .first.status,
            ClaimStatus::kTaken);
  // The slot now differs from the "after" text held under the token, so restoring 80 here would
  // overwrite newer data.
  Store(R"({"2":[3,3,0,0,0]})");
  EXPECT_EQ(RestoreShakeSlot(rds(), kKey, "77", "award_claim:s", 2s).first,
            RestoreStatus::kChanged);
  EXPECT_EQ(Stored(), R"({"2":[3,3,0,0,0]})");
  ASSERT_FALSE(SettleClaim(rds(), "award_claim:v", 2s).second);
  EXPECT_EQ(RestoreShakeSlot(rds(), kKey, "77", "award_claim:v", 2s).first,
            RestoreStatus::kNotTaken);
}

}  // namespace
}  // namespace sharesrv::share
