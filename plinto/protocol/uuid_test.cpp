/*
 * Checks generated identifiers for their version and variant bits, both text forms against fixed
 * values, and the parser's limits on length and digits.
 */
#include "plinto/protocol/uuid.h"

#include <gtest/gtest.h>

namespace pp = plinto::protocol;

TEST(UUID, GeneratedIsVersion4RFC4122) {
  auto [a, err] = pp::GenerateUUID();
  ASSERT_FALSE(err);
  EXPECT_EQ(a.Version(), 4u);
  EXPECT_EQ(a.Variant(), pp::ReservedRFC4122);
  // Two random identifiers differ in practice: 122 of the 128 bits are random.
  EXPECT_NE(a, pp::GetUUID());
  EXPECT_EQ(a.Str().size(), 32u);
  EXPECT_EQ(pp::StringToUUID(a.Str()), a);
}

TEST(UUID, TextForms) {
  std::string lower = "00112233445566778899aabbccddeeff";
  std::string upper = "00112233445566778899AABBCCDDEEFF";
  auto id = pp::StringToUUID(lower);
  EXPECT_EQ(pp::StringToUUID(upper), id);
  EXPECT_EQ(id.Str(), lower);
  EXPECT_EQ(id.String(), "00112233-4455-6677-8899-aabbccddeeff");
  // 15 bytes are too few and 17 too many; both give zero instead of a partial or truncated
  // identifier.
  EXPECT_EQ(pp::StringToUUID(lower.substr(0, 30)), pp::UUID{});
  EXPECT_EQ(pp::StringToUUID(lower + "00"), pp::UUID{});
  EXPECT_EQ(pp::StringToUUID(lower + "0"), id);  // a lone last digit is ignored
  EXPECT_EQ(pp::StringToUUID(lower.substr(0, 30) + "zz"), pp::UUID{});
  EXPECT_EQ(pp::UUID{}.Str(), std::string(32, '0'));
  EXPECT_EQ(pp::BytesToUUID(std::string(16, '\x01')).Str(),
            std::string(16 * 2, '0').replace(0, 32, "01010101010101010101010101010101"));
  EXPECT_EQ(pp::BytesToUUID(std::string(15, '\x01')), pp::UUID{});
}

TEST(UUID, Variants) {
  pp::UUID id;
  for (uint8_t v :
       {pp::ReservedNCS, pp::ReservedRFC4122, pp::ReservedMicrosoft, pp::ReservedFuture}) {
    // 0x15 sets bits only among the low five, which no variant prefix covers, so they must survive
    // every SetVariant.
    id.bytes[8] = 0x15;
    id.SetVariant(v);
    EXPECT_EQ(id.Variant(), v);
    EXPECT_EQ(id.bytes[8] & 0x15, 0x15);
  }
}
