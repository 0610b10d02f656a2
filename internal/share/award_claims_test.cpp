/*
 * Tests the award query parser, the shake slot JSON and the claims made through tokens. The first
 * three tests work on plain text, while the ClaimTokens tests talk to Redis through the client of
 * the shared Env. Kinds() describes a hash field, a text key and a shake slot by the same
 * operations, so one loop checks a rule on all three. Token names are reused from kind to kind,
 * which is why each loop ends with a Reset.
 */
#include "internal/share/award_claims.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/share/award_query.h"
#include "internal/share/award_test_env.h"
#include "internal/share/shake_claims.h"

namespace sharesrv::share {
namespace {

// Each row parses a text and asks for one key. "%2D7" decodes to -7, while "1+2" becomes "1 2",
// which is no integer and reads as 0. The first of several equal keys counts. A bad pair sets the
// error but keeps the good ones: "a=%zz&b=1" still gives b as 1.
TEST(AwardQuery, Table) {
  struct Case {
    std::string text;
    bool valid;
    std::string key;
    bool has;
    std::string first;
    int64_t number;
  };
  const Case cases[] = {
      {"shake_index=2&date=2024-03-05&ver=2", true, "date", true, "2024-03-05", 0},
      {"shake_index=2&date=2024-03-05&ver=2", true, "shake_index", true, "2", 2},
      {"a=1&a=2", true, "a", true, "1", 1},
      {"a=&b=3", true, "a", true, "", 0},
      {"a", true, "a", true, "", 0},
      {"a=x1", true, "a", true, "x1", 0},
      {"a=%2D7", true, "a", true, "-7", -7},
      {"a=1+2", true, "a", true, "1 2", 0},
      {"&&a=5&", true, "a", true, "5", 5},
      {"b=1", true, "a", false, "", 0},
      {"a=%zz&b=1", false, "b", true, "1", 1},
      {"a=%4", false, "a", false, "", 0},
      {"a=1;b=2", false, "a", false, "", 0},
      {"%zz=1", false, "a", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.key);
    auto [q, err] = ParseAwardQuery(c.text);
    EXPECT_EQ(!err, c.valid);
    EXPECT_EQ(q.Has(c.key), c.has);
    EXPECT_EQ(q.First(c.key), c.first);
    EXPECT_EQ(q.Int64(c.key), c.number);
  }
}

// The flags say how far a row gets: decoded, found, read. "[1,1,0]" is found but too short to
// read, while "null" decodes and has no slot to find. The row with the 64-bit limits shows that
// integers keep full precision.
TEST(ShakeSlots, DecodeReadWrite) {
  struct Case {
    std::string text;
    bool decodes;
    std::string index;
    bool found;
    bool reads;
    ShakeSlot slot;
  };
  const Case cases[] = {
      {R"({"2":[7,80,0,10,20]})", true, "2", true, true, {7, 80, 0, 10, 20}},
      {R"({"2":[1,1,0,0,0],"2":[3,4,0,0,0]})", true, "2", true, true, {3, 4, 0, 0, 0}},  // the last
                                                                                         // counts
      {R"({"2":[1,1,0,0,0,9]})", true, "2", true, true, {1, 1, 0, 0, 0}},
      {R"({"2":[1,1,0]})", true, "2", true, false, {}},
      {R"({"2":[1,"1",0,0,0]})", true, "2", true, false, {}},
      {R"({"2":[1,1e2,0,0,0]})", true, "2", true, false, {}},
      {R"({"2":{"a":1}})", true, "2", true, false, {}},
      {R"({"2":[-9223372036854775808,9223372036854775807,0,0,0]})",
       true,
       "2",
       true,
       true,
       {INT64_MIN, INT64_MAX, 0, 0, 0}},
      {R"({"3":[1,1,0,0,0]})", true, "2", false, false, {}},
      {"null", true, "2", false, false, {}},
      {R"({"2":[1,1,0,0,0])", false, "2", false, false, {}},
      {R"("text")", false, "2", false, false, {}},
      {R"([1,2])", false, "2", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [slots, err] = DecodeShakeSlots(c.text);
    ASSERT_EQ(!err, c.decodes);
    if (!c.decodes) continue;
    json::Value* v = FindShakeSlot(slots, c.index);
    // Stops the test on a mismatch, because the steps below dereference the pointer.
    ASSERT_EQ(v != nullptr, c.found);
    if (!v) continue;
    auto [slot, serr] = ReadShakeSlot(*v);
    ASSERT_EQ(!serr, c.reads);
    if (c.reads) {
      EXPECT_EQ(slot, c.slot);
    }
  }
}

// Only the claimed value of slot "2" goes from 0 to 1. The other members must keep their order and
// literals, 1.50 included; only the spaces go.
TEST(ShakeSlots, WriteBackChangesOnlyTheSlot) {
  auto [slots, err] =
      DecodeShakeSlots(R"({"1": [0, 1.50, 0,0,0], "2":[5,6,0,7,8], "n":null, "b":[true,"\n"]})");
  ASSERT_FALSE(err);
  WriteShakeSlot(*FindShakeSlot(slots, "2"), ShakeSlot{5, 6, 1, 7, 8});
  EXPECT_EQ(EncodeJSON(slots), R"({"1":[0,1.50,0,0,0],"2":[5,6,1,7,8],"n":null,"b":[true,"\n"]})");
}

// Claims through tokens, for each kind of claim -------------------------------

using namespace std::chrono_literals;

// One kind of claim with "500" (or its slot) in place.
struct ClaimKind {
  // Added to the trace, so a failed check tells which kind it was.
  const char* name;
  std::string taken;  // what the claim takes
  std::function<void()> store;
  std::function<std::string()> stored;
  std::function<errors::Result<ClaimOutcome>(const std::string& expect, const std::string& token)>
      claim;
  std::function<errors::Result<RestoreStatus>(const std::string& token)> restore;
};

// The lambdas use the Env and its client, not locals that end with this function, so they can be
// called after it returns. The order counts: a test below picks the text key as element 1.
std::vector<ClaimKind> Kinds() {
  auto& env = awardtest::Env::Get();
  auto& rds = env.client();
  return {
      {"hash field", "500",
       [&] {
         env.Cmd({"HSET", "money_tree_share_money", "42", "500"});
       },
       [&] {
         return env.Cmd({"HGET", "money_tree_share_money", "42"});
       },
       [&](const std::string& expect, const std::string& token) {
         return ClaimHashField(rds, "money_tree_share_money", "42", expect, token);
       },
       [&](const std::string& token) {
         return RestoreHashField(rds, "money_tree_share_money", "42", 500, token, 2s);
       }},
      {"key", "500",
       [&] {
         env.Cmd({"SET", "gd_stage_double_42", "500", "EX", "1000"});
       },
       [&] {
         return env.Cmd({"GET", "gd_stage_double_42"});
       },
       [&](const std::string& expect, const std::string& token) {
         return ClaimKey(rds, "gd_stage_double_42", expect, token);
       },
       [&](const std::string& token) {
         return RestoreKey(rds, "gd_stage_double_42", 500, token, 2s);
       }},
      {"shake slot", "[0,500,0,0,0]",
       [&] {
         env.Cmd({"HSET", "shake_award_x", "42", R"({"1":[0,500,0,0,0], "2":[1,1,0,0,0]})"});
       },
       [&] {
         return env.Cmd({"HGET", "shake_award_x", "42"});
       },
       [&](const std::string& expect, const std::string& token) {
         return ClaimShakeSlot(rds, "shake_award_x", "42", "1", expect, "[0,500,1,0,0]", token);
       },
       [&](const std::string& token) {
         return RestoreShakeSlot(rds, "shake_award_x", "42", token, 2s);
       }},
  };
}

class ClaimTokens : public ::testing::Test {
 protected:
  // Starts each test without values or token records of an earlier one.
  void SetUp() override { awardtest::Env::Get().Reset(); }
  static redis::Client& rds() { return awardtest::Env::Get().client(); }
};

// A claim script that arrives after its settle (a stall delayed it) takes
// nothing: "not claimed" stays final.
TEST_F(ClaimTokens, DelayedClaimAfterItsSettleTakesNothing) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    k.store();
    const std::string before = k.stored();
    // The second settle finds the void mark of the first and must give the same answer.
    for (int i = 0; i < 2; ++i) {
      auto [settled, err] = SettleClaim(rds(), "award_claim:late", 2s);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(settled.state, Settled::kVoid);
    }
    // Expects the very value that is stored, so only the void mark can stop this claim.
    auto [claim, err] = k.claim(k.taken, "award_claim:late");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(claim.status, ClaimStatus::kSpent);
    EXPECT_EQ(k.stored(), before);
    // A void token records nothing taken, so the restore must not add anything to the untouched
    // value.
    EXPECT_EQ(k.restore("award_claim:late").first, RestoreStatus::kNotTaken);
    EXPECT_EQ(k.stored(), before);
    int ttl = std::stoi(awardtest::Env::Get().Cmd({"TTL", "award_claim:late"}));
    // The mark is set to live 172800 s; more than 86400 leaves ample room for a slow run.
    EXPECT_GT(ttl, 86400);
    // Removes the void mark, which would otherwise make the next kind's first claim "spent".
    awardtest::Env::Get().Reset();
  }
}

// A claim that happened is found by its settle, and a refused grant puts it
// back once however often the restore runs.
TEST_F(ClaimTokens, SettleFindsTheClaimAndRestoreRunsOnce) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    k.store();
    const std::string before = k.stored();
    auto [claim, err] = k.claim(k.taken, "award_claim:t");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(claim.status, ClaimStatus::kTaken);
    // The hash field and the key are gone now, while the shake slot stays with its claimed value
    // set to 1.
    EXPECT_NE(k.stored(), before);
    // The record outlives any late script and a day of reconciling.
    EXPECT_GT(std::stoi(awardtest::Env::Get().Cmd({"TTL", "award_claim:t"})), 86400);
    auto [settled, serr] = SettleClaim(rds(), "award_claim:t", 2s);
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(settled.state, Settled::kTaken);
    EXPECT_EQ(settled.value, k.taken);
    // Only the first run may write. If a later one added the amount again, the two number kinds
    // would hold 1000 instead of 500.
    for (RestoreStatus want : {RestoreStatus::kRestored, RestoreStatus::kAlreadyRestored,
                               RestoreStatus::kAlreadyRestored}) {
      auto [st, rerr] = k.restore("award_claim:t");
      ASSERT_FALSE(rerr) << rerr.Text();
      EXPECT_EQ(st, want);
      EXPECT_EQ(k.stored(), before);
    }
    // The record outlives the restore, so a late settle learns that the award was put back and
    // does not go on to a grant.
    EXPECT_EQ(SettleClaim(rds(), "award_claim:t", 2s).first.state, Settled::kRestored);
    awardtest::Env::Get().Reset();
  }
  // The key kept its life.
  Kinds()[1].store();
  ASSERT_EQ(Kinds()[1].claim("500", "award_claim:k").first.status, ClaimStatus::kTaken);
  ASSERT_EQ(Kinds()[1].restore("award_claim:k").first, RestoreStatus::kRestored);
  int ttl = std::stoi(awardtest::Env::Get().Cmd({"TTL", "gd_stage_double_42"}));
  // The key was stored with 1000 s. A restore without expiry would give TTL -1 and fail here, and
  // the upper bound rules out a longer life.
  EXPECT_GT(ttl, 900);
  EXPECT_LE(ttl, 1000);
}

TEST_F(ClaimTokens, ClaimTakesOnlyTheValueReadBefore) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    k.store();
    const std::string before = k.stored();
    // 400 differs from what each kind stores, so every script has to answer "changed".
    auto [claim, err] = k.claim("400", "award_claim:c");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(claim.status, ClaimStatus::kChanged);
    EXPECT_EQ(claim.value, k.taken);  // the value now, to claim next
    EXPECT_EQ(k.stored(), before);
    // The script returns before it writes the record, so the token stays unused and can go with a
    // second claim for the value just returned.
    EXPECT_EQ(awardtest::Env::Get().Cmd({"EXISTS", "award_claim:c"}), "0");
    awardtest::Env::Get().Reset();
  }
  // Nothing there: gone, and no record either.
  auto [gone, err] = ClaimHashField(rds(), "money_tree_share_money", "9", "500", "award_claim:g");
  ASSERT_FALSE(err);
  EXPECT_EQ(gone.status, ClaimStatus::kGone);
  EXPECT_EQ(awardtest::Env::Get().Cmd({"EXISTS", "award_claim:g"}), "0");
}

}  // namespace
}  // namespace sharesrv::share
