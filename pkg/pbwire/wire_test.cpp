/*
 * Checks the wire codec against exact bytes: messages are built through the generated classes, or
 * bytes are written out by hand, and what Marshal, Unmarshal and UnmarshalMerge give back is
 * compared with the bytes, fields or error expected. In the byte strings a tag is the field number
 * times 8 plus the wire type, so 0x0A is field 1 with a length and 0x18 is field 3 as a varint.
 * The last two tests capture the process's output streams, and the last one installs a log handler
 * that it does not remove.
 */
#include "pkg/pbwire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pb/api.pb.h"
#include "api/pb/awards/awards.pb.h"
#include "api/pb/mch.pb.h"
#include "pbtest/kinds.pb.h"
#include "pbtest/legacy.pb.h"
#include "pkg/log/log.h"
#include "pkg/log/testing.h"
#include "pkg/pbtext/text.h"

namespace sharesrv::pbwire {
namespace {

// Takes ints so that values above 0x7F, such as 0xAC, need no cast in the tables. Appending char
// by char keeps zero bytes, which a C string literal would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
// after a failure the caller still compares whatever came out.
std::string MustMarshal(const google::protobuf::Message& m, bool deterministic = false) {
  auto [out, err] = Marshal(m, deterministic);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(Wire, Encodings) {
  // The zero in the middle of a list must be kept, unlike a zero scalar: the packed field is tag
  // 0x0A, length 3, then 03 05 00.
  pb::Items items;
  items.add_item(3);
  items.add_item(5);
  items.add_item(0);

  pb::UserFriend uf;
  // 300 needs two varint bytes: the low seven bits are 44, sent as 0xAC with the continuation bit,
  // then 0x02, since 2 * 128 + 44 = 300.
  uf.set_uid(300);
  uf.add_friend_ids(1);
  uf.add_friend_ids(2);
  uf.set_event(9);

  // The data sub-message stays unset, so not even an empty field may appear for it.
  awpb::RespFuncAwardInfo info;
  info.set_code(1);
  info.set_msg("ok");

  pb::MchInfo mch;
  mch.set_id(1);
  // Setting false explicitly makes no difference on the wire, because it is the field's default;
  // true goes out as 0x38 0x01, which is field 7.
  mch.set_only_success(false);

  pb::MchInfo mch_true;
  mch_true.set_only_success(true);

  awpb::FuncAward award;
  award.set_func("f");
  award.set_limit_num(0);
  award.set_awards_type(0);

  pb::ArgChannelList ch;
  // Enum fields here are open, so a number without a name is written as it stands.
  ch.set_type(static_cast<pb::ChannelType>(5));

  struct Case {
    const char* name;
    // Message is abstract, so the case refers to the concrete object. The temporary ArgShare in
    // the first case lives as long as the array, because brace initialisation of an aggregate
    // extends its lifetime.
    const google::protobuf::Message& msg;
    std::string want;
  };
  const Case cases[] = {
      {"all unset", pb::ArgShare(), ""},
      {"packed with zero element", items, Bytes({0x0A, 0x03, 0x03, 0x05, 0x00})},
      {"packed uint64", uf, Bytes({0x08, 0xAC, 0x02, 0x12, 0x02, 0x01, 0x02, 0x18, 0x09})},
      {"absent message", info, Bytes({0x08, 0x01, 0x12, 0x02, 'o', 'k'})},
      {"false bool left out", mch, Bytes({0x08, 0x01})},
      {"true bool", mch_true, Bytes({0x38, 0x01})},
      {"zero ints left out", award, Bytes({0x0A, 0x01, 'f'})},
      {"enum without name", ch, Bytes({0x18, 0x05})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(c.msg), c.want) << c.name;
  }

  // Without field 7 a merchant record reads as only_success false.
  pb::MchInfo back = mch_true;
  // back starts with the flag true, so the false read below shows that Unmarshal cleared it.
  ASSERT_FALSE(Unmarshal(Bytes({0x08, 0x01}), back));
  EXPECT_EQ(back.id(), 1);
  EXPECT_FALSE(back.only_success());
}

// A decoder has to take repeated numbers in either form and append them in wire order, even when
// one field mixes both: tag 0x08 brings one element, tag 0x0A a run of them.
TEST(Wire, PackedAndUnpackedBothDecode) {
  const std::string forms[] = {
      Bytes({0x0A, 0x03, 0x03, 0x05, 0x00}),        // packed
      Bytes({0x08, 0x03, 0x08, 0x05, 0x08, 0x00}),  // one per field
      Bytes({0x08, 0x03, 0x0A, 0x02, 0x05, 0x00}),  // mixed
  };
  for (const auto& bytes : forms) {
    pb::Items items;
    ASSERT_FALSE(Unmarshal(bytes, items));
    ASSERT_EQ(items.item_size(), 3);
    EXPECT_EQ(items.item(0), 3);
    EXPECT_EQ(items.item(1), 5);
    EXPECT_EQ(items.item(2), 0);
  }
  pb::UserFriend uf;
  // 0x10 is field 2 as a plain varint, the unpacked form of the list that is written packed under
  // 0x12.
  ASSERT_FALSE(Unmarshal(Bytes({0x10, 0x07, 0x10, 0x08}), uf));
  ASSERT_EQ(uf.friend_ids_size(), 2);
  EXPECT_EQ(uf.friend_ids(1), 8u);
}

// The tag 0xB0 0x02 is the varint 48 + 2 * 128 = 304, which is field 38, vipvalue. It comes last
// in the input so that the re-encoded bytes can show the unknown fields moving behind it.
TEST(Wire, UnknownFieldsKept) {
  // openid "o", then field 3 (no field in ArgReport) as a varint and field
  // 5 as bytes, then vipvalue 2.
  const std::string in =
      Bytes({0x0A, 0x01, 'o', 0x18, 0x07, 0x2A, 0x02, 'h', 'i', 0xB0, 0x02, 0x02});
  pb::ArgReport r;
  ASSERT_FALSE(Unmarshal(in, r));
  EXPECT_EQ(r.openid(), "o");
  EXPECT_EQ(r.vipvalue(), 2);
  EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 2);
  EXPECT_EQ(pbtext::String(r), R"(openid:"o" vipvalue:2 3:7 5:"hi" )");
  // Written back after the known fields.
  EXPECT_EQ(MustMarshal(r),
            Bytes({0x0A, 0x01, 'o', 0xB0, 0x02, 0x02, 0x18, 0x07, 0x2A, 0x02, 'h', 'i'}));

  r.DiscardUnknownFields();
  EXPECT_EQ(pbtext::String(r), R"(openid:"o" vipvalue:2 )");

  // Reset empties the unknown fields too.
  ASSERT_FALSE(Unmarshal(in, r));
  r.Clear();
  EXPECT_EQ(MustMarshal(r), "");
}

TEST(Wire, UnmarshalClearsMergeAdds) {
  pb::Items items;
  items.add_item(9);
  // Merging appends to the 9 already there, giving two elements; Unmarshal of the same bytes
  // starts from an empty message and gives one.
  ASSERT_FALSE(UnmarshalMerge(Bytes({0x08, 0x01}), items));
  EXPECT_EQ(items.item_size(), 2);
  ASSERT_FALSE(Unmarshal(Bytes({0x08, 0x01}), items));
  EXPECT_EQ(items.item_size(), 1);

  pb::ArgShare s;
  s.set_openid("a");
  s.set_platform(1);
  // In a merge a singular field takes the new value, and platform, which the input does not
  // mention, keeps its old one.
  ASSERT_FALSE(UnmarshalMerge(Bytes({0x0A, 0x01, 'b'}), s));
  EXPECT_EQ(s.openid(), "b");
  EXPECT_EQ(s.platform(), 1);
}

// The keys go in as b, a, c, so neither insertion order nor a map's unspecified iteration order
// can be relied on to give the sorted result.
TEST(Wire, DeterministicMapOrder) {
  pb::LimitInfo li;
  (*li.mutable_fsc())["b"].add_item(1);
  (*li.mutable_fsc())["a"].add_item(2);
  (*li.mutable_fsc())["c"].add_item(3);
  std::string out = MustMarshal(li, true);
  // Matches the key field of a map entry: tag 0x0A, length 1, the letter. The literal is split
  // because a hex escape takes in every hex digit that follows, so a letter from a to f written
  // straight after 0x01 would become part of it.
  auto pa = out.find(
      "\x0A\x01"
      "a");
  auto pb_ = out.find(
      "\x0A\x01"
      "b");
  auto pc = out.find(
      "\x0A\x01"
      "c");
  // A missing b also fails, since pb_ would be npos and nothing compares greater; a missing c is
  // left to the lookup further down.
  ASSERT_NE(pa, std::string::npos);
  EXPECT_LT(pa, pb_);
  EXPECT_LT(pb_, pc);

  pb::LimitInfo back;
  ASSERT_FALSE(Unmarshal(out, back));
  EXPECT_EQ(back.fsc().at("c").item(0), 3);
}

// A known field with the wrong wire type counts as malformed here, although the protobuf runtime
// by itself would keep it as an unknown field. The truncated cases announce more than they hold:
// five bytes where one follows, or a varint whose continuation bit has no next byte.
TEST(Wire, Malformed) {
  const std::pair<const char*, std::string> cases[] = {
      {"truncated length", Bytes({0x0A, 0x05, 'a'})},
      {"truncated varint", Bytes({0x28, 0x80})},
      {"wrong wire type for a known field", Bytes({0x08, 0x01})},  // openid as varint
      {"field number zero", Bytes({0x00, 0x01})},
  };
  for (const auto& [name, bytes] : cases) {
    pb::ArgShare s;
    auto err = Unmarshal(bytes, s);
    EXPECT_TRUE(errors::Is(err, ErrMalformed)) << name << ": " << err.Text();
  }
  pb::LimitInfo li;  // wrong wire type inside a nested map value
  // Field 9 holds a map entry with key a and a two-byte value, whose tag 0x0D is field 1 as
  // fixed32 while item is a varint. The check therefore has to descend into map values.
  EXPECT_TRUE(Unmarshal(Bytes({0x4A, 0x07, 0x0A, 0x01, 'a', 0x12, 0x02, 0x0D, 0x00}), li));

  // Inside a map entry the runtime drops a mismatched key or value instead
  // of keeping it as an unknown field.
  pb::LimitInfo key_as_varint;
  // The entry's key arrives under 0x08, a varint, where a string is needed; the empty value 0x12
  // 0x00 is fine.
  auto err = Unmarshal(Bytes({0x4A, 0x04, 0x08, 0x01, 0x12, 0x00}), key_as_varint);
  EXPECT_TRUE(errors::Is(err, ErrMalformed)) << err.Text();
  pb::ReplyReport value_as_bytes;
  err = Unmarshal(Bytes({0x62, 0x05, 0x0A, 0x01, 'a', 0x12, 0x00}), value_as_bytes);
  EXPECT_TRUE(errors::Is(err, ErrMalformed)) << err.Text();
  pb::ReplyReport value_as_fixed64;
  // The entry is 12 bytes long: three for the key, one for tag 0x11 (field 2 as fixed64) and eight
  // for the number.
  err = Unmarshal(Bytes({0x62, 0x0C, 0x0A, 0x01, 'a', 0x11, 1, 0, 0, 0, 0, 0, 0, 0}),
                  value_as_fixed64);
  EXPECT_TRUE(errors::Is(err, ErrMalformed)) << err.Text();

  // The right wire types still decode, and unknown numbers of any wire type
  // stay unknown fields.
  pb::ReplyReport fine;
  // 0x5D and 0x5A are both field 11, once as fixed32 and once with a length. Unknown fields are
  // counted per occurrence, hence two.
  ASSERT_FALSE(Unmarshal(
      Bytes({0x62, 0x05, 0x0A, 0x01, 'a', 0x10, 0x07, 0x5D, 1, 0, 0, 0, 0x5A, 0x01, 'x'}), fine));
  EXPECT_EQ(fine.prop().at("a"), 7);
  EXPECT_EQ(fine.GetReflection()->GetUnknownFields(fine).field_count(), 2);
}

TEST(Wire, InvalidUTF8FailsBothWays) {
  // The byte 0xFF does not occur in valid UTF-8.
  const std::string bad = "ok\xff";

  pb::ArgShare top;
  top.set_custom(bad);
  pb::LimitInfo map_key;
  (*map_key.mutable_fsc())[bad].add_item(1);
  pb::UserFriend map_key2;
  (*map_key2.mutable_data())[bad] = 1;
  pbtest::Kinds list;
  list.add_r_string("fine");
  list.add_r_string(bad);
  pbtest::Kinds nested;
  nested.mutable_f_inner()->set_name(bad);
  pbtest::Kinds map_value;
  (*map_value.mutable_m_string())["k"] = bad;
  pbtest::Kinds map_value_msg;
  (*map_value_msg.mutable_m_inner())["k"].set_name(bad);
  pbtest::Kinds list_msg;
  list_msg.add_r_inner()->set_name(bad);

  struct Case {
    const char* name;
    const google::protobuf::Message& msg;
    // The name expected in the error is that of the message type directly holding the text, not
    // the path from the top: a bad name inside Kinds is reported as pbtest.Inner.name, and a map
    // key under its generated entry type.
    std::string field;
  };
  const Case cases[] = {
      {"top", top, "pb.ArgShare.custom"},
      {"map key", map_key, "pb.LimitInfo.FscEntry.key"},
      {"map key 2", map_key2, "pb.UserFriend.DataEntry.key"},
      {"repeated", list, "pbtest.Kinds.r_string"},
      {"nested", nested, "pbtest.Inner.name"},
      {"map value", map_value, "pbtest.Kinds.MStringEntry.value"},
      {"map value message", map_value_msg, "pbtest.Inner.name"},
      {"repeated message", list_msg, "pbtest.Inner.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = Marshal(c.msg);
    ASSERT_TRUE(errors::Is(err, ErrInvalidUTF8)) << err.Text();
    EXPECT_EQ(err.Text(), "proto: " + c.field + ": string field contains invalid UTF-8");
    EXPECT_TRUE(out.empty());

    // The same bytes, encoded without the check, fail to decode.
    std::string raw = c.msg.SerializeAsString();
    // New gives an empty message of the same concrete type as the case, which the caller owns.
    std::unique_ptr<google::protobuf::Message> back(c.msg.New());
    EXPECT_TRUE(errors::Is(Unmarshal(raw, *back), ErrMalformed));
  }

  // Bytes fields and proto2 texts carry anything.
  pbtest::Kinds bytes;
  bytes.set_f_bytes("\xff\xfe");
  EXPECT_FALSE(Marshal(bytes).second);
  pbtest::Legacy legacy;
  legacy.set_text(bad);
  auto [raw, err] = Marshal(legacy);
  ASSERT_FALSE(err);
  pbtest::Legacy back;
  EXPECT_FALSE(Unmarshal(raw, back));
  EXPECT_EQ(back.text(), bad);
}

TEST(Wire, UnsetSubMessageReadsAsDefault) {
  awpb::RespFuncAwardInfo info;
  EXPECT_FALSE(info.has_data());
  EXPECT_EQ(info.data().func(), "");
  EXPECT_EQ(info.data().limit_num(), 0);
  // The getter of an unset sub-message returns the shared default instance, so callers can read
  // through it without a null check and need has_data to tell absent from empty.
  EXPECT_EQ(&info.data(), &awpb::FuncAward::default_instance());
  EXPECT_TRUE(pb::LimitInfo::default_instance().fsc().empty());
  EXPECT_EQ(pb::Items::default_instance().item_size(), 0);
}

TEST(Wire, InvalidUTF8FromAPeerLogsNothing) {
  pb::ArgShare s;
  s.set_openid("\xff");
  const std::string raw = s.SerializeAsString();  // logs once, on the sender's side
  // Capturing starts after the message was serialised, so the sender's own log line does not
  // count.
  testing::internal::CaptureStderr();
  std::vector<std::string> lines;
  {
    log::CaptureForTest capture;
    for (int i = 0; i < 50; ++i) {
      pb::ArgShare back;
      EXPECT_TRUE(errors::Is(Unmarshal(raw, back), ErrMalformed));
    }
    lines = capture.Lines();
  }
  std::string err_out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err_out, "");
  // gtest evaluates the streamed part on failure only, so front is not called on an empty vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(Wire, ProtobufLogsReachTheLogger) {
  InstallLogHandler();
  pb::ArgShare s;
  s.set_openid("\xff");
  testing::internal::CaptureStdout();
  (void)s.SerializeAsString();  // the runtime only logs this
  // Sync comes before the captured text is read, so that lines the logger may still hold are
  // included.
  log::Sync();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"lv\":\"error\""), std::string::npos) << out;
  EXPECT_NE(out.find("pb.ArgShare.openid"), std::string::npos) << out;
}

}  // namespace
}  // namespace sharesrv::pbwire
