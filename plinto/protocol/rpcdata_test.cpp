/*
 * Pins the platform messages' wire format from both sides: exact bytes out of Marshal, and what
 * Unmarshal makes of hand-written, merged, unknown and broken input. Enc is the usual way out, so
 * nearly every encoding here also checks that Size agrees with the bytes written. The generated
 * protobuf classes then act as a second codec, reading what these messages write and writing what
 * they read. The last test covers the text form and Reset.
 */
#include "plinto/protocol/rpcdata.h"

#include <gtest/gtest.h>

#include "plinto/protocol/testdata/hex.h"

#include <string>

#include "testdata/rpcdata.pb.h"

namespace pp = plinto::protocol;

namespace {

using plinto::testdata::Hex;

// Takes ints because values such as 0xFF would be a narrowing error in a list of signed chars.
// Appending one char at a time keeps zero bytes, which a C string literal would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Encodes through Marshal and checks Size on the way. The checks are EXPECTs, so a failure is
// recorded and the caller still compares the bytes it got.
template <class M>
std::string Enc(const M& m) {
  auto [out, err] = m.Marshal();
  EXPECT_FALSE(err);
  EXPECT_EQ(out.size(), m.Size());
  return out;
}

TEST(Rpcdata, GoldenEncodings) {
  pp::ArgSLS sls;
  sls.Table = "share";
  sls.Data["a"] = "b";
  // 0A is field 1 with wire type 2, then length 5 and "share". The map entry is a nested message
  // under tag 12: its 6 bytes are key 0A 01 61 and value 12 01 62.
  EXPECT_EQ(Hex(Enc(sls)), "0A 05 73 68 61 72 65 12 06 0A 01 61 12 01 62");

  pp::ReplyCommon rc;
  rc.Status = -1;
  // A negative int32 is sign-extended to 64 bits before it becomes a varint, so -1 takes ten bytes
  // after the tag, not five.
  EXPECT_EQ(Hex(Enc(rc)), "08 FF FF FF FF FF FF FF FF FF 01");

  pp::ArgSLS empty_entry;
  empty_entry.Data[""] = "";
  // Inside a map entry the empty key and value are both written, unlike empty plain fields, which
  // are left out. The entry is therefore 4 bytes long, not 0.
  EXPECT_EQ(Hex(Enc(empty_entry)), "12 04 0A 00 12 00");

  EXPECT_EQ(Enc(pp::ArgOpData{}), "");

  pp::ArgWhereUser max;
  max.UserID = 4294967295u;
  EXPECT_EQ(Hex(Enc(max)), "08 FF FF FF FF 0F");

  pp::ReplyOpData absent;
  // Indexing alone creates key 5 with an empty optional. The entry then holds only its key (08
  // 05), while a present but default value adds 12 00.
  absent.Data[5];
  EXPECT_EQ(Hex(Enc(absent)), "0A 02 08 05");
  pp::ReplyOpData zero;
  zero.Data[5] = pp::DataValue{};
  EXPECT_EQ(Hex(Enc(zero)), "0A 04 08 05 12 00");

  pp::ArgGetProp ids;
  ids.DataIDs = {1, -1, 300};
  // The ids are packed under one tag: 1 byte for 1, 10 for -1 and 2 for 300 (AC 02) make the
  // length 13, or 0D.
  EXPECT_EQ(Hex(Enc(ids)), "12 0D 01 FF FF FF FF FF FF FF FF FF 01 AC 02");

  pp::ArgOpData ext;
  ext.Ext = {"x", ""};
  // Strings are not packed: each element has its own tag 22, and the empty one must still appear
  // or the element count would change.
  EXPECT_EQ(Hex(Enc(ext)), "22 01 78 22 00");

  // MarshalToSizedBuffer leaves the bytes in front alone.
  std::string buf(20, 'Z');
  size_t n = rc.MarshalToSizedBuffer(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  // One tag byte plus the ten bytes of -1. They are written at the end of the 20-byte buffer,
  // which leaves 9 bytes in front.
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(buf.substr(0, 9), std::string(9, 'Z'));
}

TEST(Rpcdata, AbsentAndPresentValuesReadBack) {
  pp::ReplyOpData in;
  in.Data[5];
  in.Data[6] = pp::DataValue{};
  // Key 7 differs from key 6 by a negative member, so a present value is checked both with and
  // without content.
  in.Data[7] = pp::DataValue{};
  in.Data[7]->After = -3;
  pp::ReplyOpData out;
  ASSERT_FALSE(out.Unmarshal(Enc(in)));
  EXPECT_FALSE(out.Data.at(5).has_value());
  ASSERT_TRUE(out.Data.at(6).has_value());
  EXPECT_EQ(out.Data.at(7)->After, -3);
}

TEST(Rpcdata, DecodingMergesAndKeepsUnknownFields) {
  pp::ReplyCommon rc;
  ASSERT_FALSE(rc.Unmarshal(Bytes({0x08, 0x96, 0x01})));
  EXPECT_EQ(rc.Status, 150);
  // Unmarshal does not clear the message first. A second call merges into it, and for a
  // single-valued field the later value wins: 150 (96 01) becomes 1.
  ASSERT_FALSE(rc.Unmarshal(Bytes({0x08, 0x01})));
  EXPECT_EQ(rc.Status, 1);

  // Field 3 varint, field 4 fixed64, a group with a nested field, field 2^31-1.
  std::string unknown = Bytes({0x18, 0x05, 0x21, 1,    2,    3,    4,    5,    6,    7,   8,
                               0x2B, 0x08, 0x01, 0x2C, 0xF8, 0xFF, 0xFF, 0xFF, 0x07, 0x00});
  pp::ReplyCommon u;
  // The unknown fields sit between field 2 and field 1. Encoding puts the known fields in number
  // order and appends the unknown bytes unchanged after them.
  ASSERT_FALSE(u.Unmarshal(Bytes({0x12, 0x01, 'm'}) + unknown + Bytes({0x08, 0x02})));
  EXPECT_EQ(u.unknown_fields, unknown);
  EXPECT_EQ(Enc(u), Bytes({0x08, 0x02, 0x12, 0x01, 'm'}) + unknown);

  pp::ArgSLS dup;
  // Two kinds of duplicate: the first entry (12 bytes) repeats its own key and value, and key "j"
  // comes in two separate entries. The last one wins in both cases, giving "y" and "w".
  ASSERT_FALSE(dup.Unmarshal(Bytes({0x12, 0x0C, 0x0A, 0x01, 'k',  0x12, 0x01, 'x',  0x0A, 0x01,
                                    'k',  0x12, 0x01, 'y',  0x12, 0x06, 0x0A, 0x01, 'j',  0x12,
                                    0x01, 'z',  0x12, 0x06, 0x0A, 0x01, 'j',  0x12, 0x01, 'w'})));
  EXPECT_EQ(dup.Data, (std::map<std::string, std::string>{{"j", "w"}, {"k", "y"}}));

  pp::ArgGetProp ids;
  // The same repeated field arrives packed (tag 12) and then as a single varint (tag 10). Both
  // forms are accepted and append to one list.
  ASSERT_FALSE(ids.Unmarshal(Bytes({0x12, 0x02, 0x01, 0x02, 0x10, 0x03})));
  EXPECT_EQ(ids.DataIDs, (std::vector<int32_t>{1, 2, 3}));

  EXPECT_FALSE(pp::ReplyCommon{}.Unmarshal(""));
}

TEST(Rpcdata, DecodingErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Ten FF bytes follow the tag, each with the high bit set, so the tenth already overflows and
  // the final 01 is never needed.
  std::string eleven =
      Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // Nine 80 bytes carry no value bits, and the final 01 is shifted by 63, giving 2^63: the
  // smallest length that is negative as a signed 64-bit number.
  std::string huge_len = Bytes({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  Case cases[] = {
      {"wrong wire type", Bytes({0x0A, 0x00}), "proto: wrong wireType = 2 for field Status"},
      {"end group", Bytes({0x0C}), "proto: ReplyCommon: wiretype end group for non-group"},
      {"tag zero", Bytes({0x00}), "proto: ReplyCommon: illegal tag 0 (wire type 0)"},
      {"string past end", Bytes({0x12, 0x05, 'a'}), "unexpected EOF"},
      {"varint cut", Bytes({0x08, 0x80}), "unexpected EOF"},
      {"eleven-byte varint", eleven, "proto: integer overflow"},
      {"length 2^63", huge_len, "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", Bytes({0x1E}), "proto: illegal wireType 6"},
      {"unknown wire type 7", Bytes({0x1F}), "proto: illegal wireType 7"},
      {"unknown group open", Bytes({0x1B, 0x08, 0x01}), "unexpected EOF"},
      {"unknown fixed64 cut", Bytes({0x19, 1, 2}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    pp::ReplyCommon m;
    auto err = m.Unmarshal(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  pp::ArgSLS sls;
  EXPECT_EQ(sls.Unmarshal(Bytes({0x08, 0x01})).Text(), "proto: wrong wireType = 0 for field Table");
  // A key or value that ends beyond its entry, though the input goes on.
  EXPECT_EQ(sls.Unmarshal(Bytes({0x12, 0x02, 0x0A, 0x03, 'a', 'b', 'c'})).Text(), "unexpected EOF");
  pp::ArgGetProp ids;
  // The packed block is 1 byte long but its varint continues. The 01 that follows lies outside the
  // block and must not be used to complete it.
  EXPECT_EQ(ids.Unmarshal(Bytes({0x12, 0x01, 0x80, 0x01})).Text(), "unexpected EOF");
  pp::ReplyGetProp rg;
  // The same bound one level down: the nested message ends after 08 80, so its varint is cut
  // although the input has another byte.
  EXPECT_EQ(rg.Unmarshal(Bytes({0x0A, 0x02, 0x08, 0x80, 0x01})).Text(), "unexpected EOF");
  // Compares the error value itself with the shared constant, so callers can test for it without
  // matching text.
  EXPECT_EQ(pp::ErrIntOverflowRpcdata, [&] {
    pp::ReplyCommon m;
    return m.Unmarshal(eleven);
  }());
}

// Every message read back by protoc's classes and the other way round.
TEST(Rpcdata, AgreesWithTheGeneratedCodec) {
  pp::ArgOpData op;
  op.UserID = 7;
  op.Options = 1;
  op.OpType = "award";
  op.Ext = {"a", "", "ccc"};
  // -9000000000 does not fit in 32 bits, so a value narrowed on the way would show up here.
  op.Data = {{-5, -9000000000}, {3, 4}};
  ::protocol::ArgOpData gen;
  ASSERT_TRUE(gen.ParseFromString(Enc(op)));
  EXPECT_EQ(gen.userid(), 7u);
  EXPECT_EQ(gen.ext_size(), 3);
  EXPECT_EQ(gen.data().at(-5), -9000000000);

  ::protocol::ToHall th;
  th.set_result(-2);
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the string.
  th.set_guid(std::string("\0\1", 2));
  (*th.mutable_propstooperate())[-1] = -7;
  th.set_tohalldata("x");
  pp::ToHall back;
  ASSERT_FALSE(back.Unmarshal(th.SerializeAsString()));
  EXPECT_EQ(back.Result, -2);
  EXPECT_EQ(back.PropsToOperate.at(-1), -7);
  // Byte equality can be asked for because the map has a single entry; the generated classes
  // promise no order for several. Messages with more entries are compared field by field instead.
  EXPECT_EQ(Enc(back), th.SerializeAsString());

  ::protocol::ReplyOpData ro;
  (*ro.mutable_data())[2].set_before(-1);
  pp::ReplyOpData rb;
  ASSERT_FALSE(rb.Unmarshal(ro.SerializeAsString()));
  EXPECT_EQ(rb.Data.at(2)->Before, -1);

  pp::ArgSLS sls;
  sls.Table = "lucky_shake";
  sls.Data = {{"uid", "1"}, {"b", ""}};
  ::protocol::ArgSLS gs;
  ASSERT_TRUE(gs.ParseFromString(Enc(sls)));
  EXPECT_EQ(gs.table(), "lucky_shake");
  EXPECT_EQ(gs.data().at("b"), "");
}

TEST(Rpcdata, TextFormAndReset) {
  pp::ArgSLS sls;
  sls.Table = "share";
  sls.Data["a"] = "b\n";
  EXPECT_EQ(sls.String(), "table:\"share\" Data:<key:\"a\" value:\"b\\n\" > ");
  EXPECT_EQ(sls.FullName(), "protocol.ArgSLS");
  // Set so that the zero Size below also proves that Reset drops the unknown bytes, which would
  // otherwise be encoded again.
  sls.unknown_fields = "x";
  sls.Reset();
  EXPECT_EQ(sls.Size(), 0u);
  EXPECT_TRUE(sls.Data.empty());
}

}  // namespace
