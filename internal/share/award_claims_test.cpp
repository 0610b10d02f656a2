#include "internal/share/award_claims.h"

#include <gtest/gtest.h>

#include "internal/share/award_query.h"

namespace sharesrv::share {
namespace {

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
    ASSERT_EQ(v != nullptr, c.found);
    if (!v) continue;
    auto [slot, serr] = ReadShakeSlot(*v);
    ASSERT_EQ(!serr, c.reads);
    if (c.reads) {
      EXPECT_EQ(slot, c.slot);
    }
  }
}

TEST(ShakeSlots, WriteBackChangesOnlyTheSlot) {
  auto [slots, err] =
      DecodeShakeSlots(R"({"1": [0, 1.50, 0,0,0], "2":[5,6,0,7,8], "n":null, "b":[true,"\n"]})");
  ASSERT_FALSE(err);
  WriteShakeSlot(*FindShakeSlot(slots, "2"), ShakeSlot{5, 6, 1, 7, 8});
  EXPECT_EQ(EncodeJSON(slots), R"({"1":[0,1.50,0,0,0],"2":[5,6,1,7,8],"n":null,"b":[true,"\n"]})");
}

}  // namespace
}  // namespace sharesrv::share
