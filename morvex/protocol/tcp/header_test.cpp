/*
 * Pins the wire format of a message header to exact bytes and exact error texts. Hand-written
 * bytes are compared with what AppendHeader produces, or are fed to DecodeHeader and compared
 * field by field. The round trip joins both directions and also checks that HeaderSize agrees with
 * the bytes written. Error cases come from a table, where each row is one malformed input.
 */
#include "morvex/protocol/tcp/header.h"

#include <gtest/gtest.h>

#include "morvex/protocol/tcp/test_bytes.h"

namespace morvex::tcp {
namespace {

TEST(Header, HeartbeatEncodesToFourBytes) {
  // Each tag byte is the field number times 8 plus the wire type, so 0x28 is field 5 as a varint
  // (Seq) and 0x30 is field 6 (Type). The empty strings, empty Meta and zero Status take no bytes,
  // which leaves two fields of two bytes each.
  Header h;
  h.Seq = 5;
  h.Type = MessageTypeHeartbeat;
  std::string out;
  AppendHeader(h, out);
  EXPECT_EQ(out, Bytes({0x28, 0x05, 0x30, 0x09}));
  EXPECT_EQ(HeaderSize(h), 4u);
}

TEST(Header, RoundTripKeepsEveryFieldAndUnknownBytes) {
  Header h;
  h.Service = "share";
  h.Method = "GetData";
  h.Error = "boom";
  h.Meta = {{"appid", "wx1"}, {"empty", ""}};
  // Needs 41 bits, so it is lost if Seq passes through a 32-bit integer on either way.
  h.Seq = 1ull << 40;
  h.Type = MessageTypeResponse;
  h.Status = StatusError;
  h.unknown = Bytes({0x48, 0x07});  // field 9, varint 7
  std::string out;
  AppendHeader(h, out);
  ASSERT_EQ(out.size(), HeaderSize(h));
  EXPECT_TRUE(out.ends_with(Bytes({0x38, 0x01, 0x48, 0x07}))) << "unknown fields go after field 7";

  Header back;
  ASSERT_FALSE(DecodeHeader(out, back));
  EXPECT_EQ(back, h);
  EXPECT_EQ(back.GetMeta("empty"), "");
  EXPECT_TRUE(back.MetaIsExist("empty"));
  EXPECT_FALSE(back.MetaIsExist("nope"));
}

TEST(Header, EmptyValueIsWrittenAndFieldsMayComeInAnyOrder) {
  Header h;
  h.Meta = {{"k", ""}};
  std::string out;
  AppendHeader(h, out);
  // 0x22 opens a Meta entry of 5 bytes: key "k" in three, then 0x12 0x00, the value with length 0.
  // The value is written although empty, while zero top-level fields are left out.
  EXPECT_EQ(out, Bytes({0x22, 0x05, 0x0a, 0x01, 'k', 0x12, 0x00}));

  // Status, then a repeated service (last wins), a duplicate key (last wins),
  // an entry without value, a group and a fixed64 of undefined fields.
  std::string mixed =
      Bytes({0x38, 0x01, 0x0a, 0x01, 'a',  0x0a, 0x01, 'b',  0x22, 0x06, 0x0a, 0x01, 'k',  0x12,
             0x01, '1',  0x22, 0x06, 0x0a, 0x01, 'k',  0x12, 0x01, '2',  0x22, 0x03, 0x0a, 0x01,
             'z',  0x53, 0x08, 0x01, 0x54, 0x59, 1,    2,    3,    4,    5,    6,    7,    8});
  Header back;
  ASSERT_FALSE(DecodeHeader(mixed, back));
  EXPECT_EQ(back.Service, "b");
  EXPECT_EQ(back.Status, StatusError);
  EXPECT_EQ(back.Meta, (MetaData{{"k", "2"}, {"z", ""}}));
  // Unknown fields keep their tags and their order: 0x53 to 0x54 is group 10 with its content,
  // 0x59 is field 11 with its eight bytes.
  EXPECT_EQ(back.unknown, Bytes({0x53, 0x08, 0x01, 0x54, 0x59, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Header, DecodeErrorTexts) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"varint over 64 bits",
       Bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: integer overflow"},
      {"negative length", Bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"end of group that never began", Bytes({0x22, 0x01, 0x1c}),
       "proto: unexpected end of group"},
      {"end group at top level", Bytes({0x0c}), "proto: Header: wiretype end group for non-group"},
      {"field number zero", Bytes({0x02}), "proto: Header: illegal tag 0 (wire type 2)"},
      {"service as varint", Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Service"},
      {"method as fixed32", Bytes({0x15}), "proto: wrong wireType = 5 for field Method"},
      {"error as varint", Bytes({0x18}), "proto: wrong wireType = 0 for field Error"},
      {"metadata as varint", Bytes({0x20}), "proto: wrong wireType = 0 for field MetaData"},
      {"seq as bytes", Bytes({0x2a}), "proto: wrong wireType = 2 for field Seq"},
      {"type as fixed64", Bytes({0x31}), "proto: wrong wireType = 1 for field Type"},
      {"status as group", Bytes({0x3b}), "proto: wrong wireType = 3 for field Status"},
      {"undefined field of wire type 6", Bytes({0x4e}), "proto: illegal wireType 6"},
      {"undefined field of wire type 7", Bytes({0x4f}), "proto: illegal wireType 7"},
      {"string cut short", Bytes({0x0a, 0x05, 'a'}), "unexpected EOF"},
      {"tag cut short", Bytes({0x80}), "unexpected EOF"},
      {"seq cut short", Bytes({0x28, 0x80}), "unexpected EOF"},
      {"undefined fixed64 cut short", Bytes({0x49, 1, 2}), "unexpected EOF"},
      {"undefined group never ends", Bytes({0x4b, 0x08, 0x01}), "unexpected EOF"},
      {"metadata key beyond its entry", Bytes({0x22, 0x02, 0x0a, 0x05, 'a', 'b', 'c', 'd', 'e'}),
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // A fresh header per row keeps fields decoded before one failure out of the next case.
    Header h;
    auto err = DecodeHeader(c.data, h);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST(Header, EmptyInputIsAZeroHeader) {
  Header h;
  // Set beforehand to show that decoding replaces the target's old content instead of merging into
  // it.
  h.Service = "x";
  ASSERT_FALSE(DecodeHeader("", h));
  EXPECT_EQ(h, Header{});
}

}  // namespace
}  // namespace morvex::tcp
