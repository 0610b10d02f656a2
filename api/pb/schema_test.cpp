// The schemas peers share: every message, field, number and type, the names
// the files register under, and the enum tables.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pb/api.pb.h"
#include "api/pb/awards/awards.pb.h"
#include "api/pb/mch.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Short names for the descriptor types keep the schema tables below readable; S is also the key
// type that CheckField demands of a map.
constexpr auto S = FieldDescriptor::TYPE_STRING;
constexpr auto I32 = FieldDescriptor::TYPE_INT32;
constexpr auto I64 = FieldDescriptor::TYPE_INT64;
constexpr auto U64 = FieldDescriptor::TYPE_UINT64;
constexpr auto B = FieldDescriptor::TYPE_BOOL;
constexpr auto M = FieldDescriptor::TYPE_MESSAGE;
constexpr auto E = FieldDescriptor::TYPE_ENUM;

// How often a field occurs: a single value, a repeated field or a map. It is kept apart from the
// type because descriptors report a map as a repeated message.
enum Card { kOne, kList, kMap };

// One expected field. For a map, type is that of the value, so {"prop", 12, I64, kMap} means
// string keys to int64 values. type_name is compared only when type is M or E.
struct Field {
  std::string name;
  int number;
  FieldDescriptor::Type type;
  Card card = kOne;
  std::string type_name = {};  // message or enum full name; map: value type
};

// One expected message with its package-qualified name. The fields may stand in any order here,
// since they are looked up by name.
struct Msg {
  std::string full_name;
  std::vector<Field> fields;
};

// One expected .proto file. path is the name it registers under in the descriptor pool, which can
// differ from the include path: "awards.proto" belongs to api/pb/awards/awards.pb.h.
struct File {
  std::string path;
  std::string package;
  // The position matters: the message at index i is compared with the i-th one the file declares.
  std::vector<Msg> messages;  // in file order
};

// Numbers follow list position, so Strings({"a", "b"}, 5) gives a = 5 and b = 6. Inserting a name
// in the middle renumbers all that follow; a gap in the numbers needs a separate entry or call.
std::vector<Field> Strings(std::initializer_list<std::string> names, int first = 1) {
  std::vector<Field> out;
  int n = first;
  for (const auto& name : names) out.push_back({name, n++, S});
  return out;
}

// Eight int32 counters numbered 1 to 8, shared by pb.LimitInfo and pb.ReplyReport. Their own
// fields therefore start at 9, and a ninth counter here would collide with them.
std::vector<Field> LimitCounters() {
  std::vector<Field> out;
  int n = 1;
  for (const char* name : {"shared", "shared_award", "ad", "ad_award", "ad_show_limit",
                           "share_show_limit", "fission_user_share_count", "times"}) {
    out.push_back({name, n++, I32});
  }
  return out;
}

// Takes a by value and extends that copy, so the caller's list is unchanged. Numbers are kept as
// given, not continued from a.
std::vector<Field> Concat(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Serves both pb.ArgAward and awpb.ArgAward, so the two cannot be given different expectations by
// accident.
std::vector<Field> AwardRequest() {
  return {{"open_id", 1, S}, {"app_id", 2, S},     {"channel_id", 3, S},     {"app_type", 4, S},
          {"func", 5, S},    {"share_type", 6, S}, {"share_status", 7, I32}, {"share_msg", 8, S},
          {"uuid", 9, S},    {"times", 10, I32},   {"ts", 11, I64},          {"custom", 12, S},
          {"mch_id", 13, S}, {"game_id", 14, I32}};
}

// Shared by pb.ResponseAward, pb.ResponseAwards and awpb.ResponseAwards.
std::vector<Field> CodeMsgProp() {
  return {{"code", 1, I32}, {"msg", 2, S}, {"prop", 3, S}};
}

// Number 3 is unused. The 34 texts start at 5 and so end at 38 with fromunionid, right before
// uselimit at 39. Counters such as userid and gcount are texts here, though ReqFission holds them
// as integers.
std::vector<Field> ArgFissionFields() {
  std::vector<Field> out = {{"openid", 1, S}, {"mch_id", 2, S}, {"req_id", 4, S}};
  auto rest =
      Strings({"userprop",   "source",        "userid",        "fromuserid",     "gcount",
               "vvalue",     "fromopenid",    "fromuserprop",  "fromusersource", "fromgcount",
               "fromvvalue", "fromappid",     "fromchannelid", "region",         "gameid",
               "roomid",     "fromsharetime", "func",          "devicecode",     "material",
               "materialid", "action",        "level",         "isnew",          "time",
               "bought",     "apptype",       "type",          "result",         "appid",
               "channelid",  "wxopenid",      "unionid",       "fromunionid"},
              5);
  out.insert(out.end(), rest.begin(), rest.end());
  for (auto f : std::vector<Field>{{"uselimit", 39, I32},
                                   {"method", 40, I32},
                                   {"product_id", 41, I32},
                                   {"platformid", 42, I32}}) {
    out.push_back(f);
  }
  return out;
}

// The expected state of all three files, written out by hand so that a change to a .proto file
// shows up as a failure. Field numbers are the wire format: a changed number or type would make
// peers misread each other. Gaps are deliberate entries too, such as 3 and 5 in pb.ArgReport and
// 11 in pb.ReplyReport.
std::vector<File> Schemas() {
  return {
      {"pb/api.proto",
       "pb",
       {
           {"pb.ArgLogin", Strings({"user_name", "pass_word", "token"})},
           {"pb.UserInfo",
            {{"id", 1, I32},
             {"user_name", 2, S},
             {"nick_name", 3, S},
             {"token", 4, S},
             {"token_expire", 5, I32},
             {"mch_id", 6, S},
             {"section_id", 7, I32},
             {"sex", 8, I32},
             {"purviews", 9, S},
             {"avatar", 10, S}}},
           {"pb.ResponseCommon", {{"code", 1, I32}, {"msg", 2, S}}},
           {"pb.ResponseAward", CodeMsgProp()},
           {"pb.ResponseCommonStatus", {{"status", 1, I32}, {"msg", 2, S}}},
           {"pb.ArgLimit", Concat(Strings({"openid", "mch_id", "app_type", "req_id"}),
                                  {{"platform", 5, I32}, {"vipvalue", 6, I32}})},
           {"pb.LimitInfo", Concat(LimitCounters(), {{"fsc", 9, M, kMap, "pb.Items"}})},
           {"pb.Items", {{"item", 1, I32, kList}}},
           {"pb.ArgShare",
            {{"openid", 1, S},
             {"mch_id", 2, S},
             {"app_type", 3, S},
             {"req_id", 4, S},
             {"func", 5, S},
             {"app_id", 6, S},
             {"channel_id", 7, S},
             {"force_type", 8, S},
             {"platform", 9, I32},
             {"region", 10, I32},
             {"game_round", 11, I32},
             {"device", 12, S},
             {"recharge_level", 13, I32},
             {"custom", 14, S},
             {"force_method", 15, I32},
             {"player_level", 16, I32},
             {"client_ip", 17, S},
             {"regdate", 18, S},
             {"level", 19, I32},
             {"gameid", 20, I32},
             {"roomid", 21, I32},
             {"wxid", 22, S},
             {"transmitargs", 23, S}}},
           {"pb.ShareData",
            {{"type", 1, S},
             {"func", 2, S},
             {"material", 3, S},
             {"material_id", 4, I32},
             {"wx_id", 5, S},
             {"is_system_share", 6, I32},
             {"domain", 7, S},
             {"title", 8, S},
             {"url", 9, S},
             {"image", 10, S},
             {"text", 11, S},
             {"share_limit", 12, I32},
             {"share_a_limit", 13, I32},
             {"ad_limit", 14, I32},
             {"ad_a_limit", 15, I32},
             {"use_limit", 16, I32},
             {"ad_show_all", 17, I32},
             {"share_show_all", 18, I32},
             {"fission_user_share_count", 19, I32},
             {"uuid", 20, S},
             {"method", 21, I32},
             {"transmitargs", 22, S},
             {"needreport", 23, I32},
             {"syncreport", 24, I32}}},
           {"pb.ArgReport",
            {{"openid", 1, S},       {"mch_id", 2, S},      {"req_id", 4, S},
             {"app_id", 6, S},       {"channel_id", 7, S},  {"result", 8, I32},
             {"result_msg", 9, S},   {"platform", 10, I32}, {"uuid", 11, S},
             {"gcount", 12, I32},    {"gameid", 13, I32},   {"roomid", 14, I32},
             {"ts", 15, I32},        {"nonce", 16, S},      {"userid", 17, I32},
             {"region", 18, I32},    {"func", 19, S},       {"type", 20, S},
             {"method", 21, I32},    {"material", 22, S},   {"materialid", 23, I32},
             {"wxid", 24, S},        {"domain", 25, S},     {"custom", 26, S},
             {"ad_platform", 27, S}, {"ver", 28, I32},      {"is_system_share", 29, I32},
             {"source", 30, S},      {"regdate", 31, S},    {"level", 32, I32},
             {"devicecode", 33, S},  {"forcetype", 34, S},  {"forcemethod", 35, I32},
             {"func_prop", 36, I32}, {"app_type", 37, S},   {"vipvalue", 38, I32}}},
           {"pb.ReplyReport",
            Concat(LimitCounters(), {{"status", 9, I32}, {"msg", 10, S}, {"prop", 12, I64, kMap}})},
           {"pb.ArgFission", ArgFissionFields()},
           {"pb.ArgAward", AwardRequest()},
           {"pb.ResponseAwards", CodeMsgProp()},
           {"pb.UserFriend",
            {{"uid", 1, U64},
             {"friend_ids", 2, U64, kList},
             {"event", 3, I32},
             {"data", 4, I64, kMap},
             {"game_name", 5, S}}},
           {"pb.ReplyCommon", {{"status", 1, I32}, {"msg", 2, S}}},
       }},
      {"pb/mch.proto",
       "pb",
       {
           {"pb.ArgUserMch", {{"uid", 1, I32}}},
           {"pb.ArgMch", {{"name", 1, S}}},
           {"pb.MchInfo",
            {{"id", 1, I32},
             {"name", 2, S},
             {"secret", 3, S},
             {"desc", 4, S},
             {"notify_endpoint", 5, S},
             {"notify_method", 6, I32},
             {"only_success", 7, B}}},
           {"pb.ArgAppList", Strings({"mch_id", "channel_id"})},
           {"pb.AppItem", Strings({"App", "Name"})},
           {"pb.AppList", {{"apps", 1, M, kList, "pb.AppItem"}}},
           {"pb.ArgChannelList",
            {{"mch_id", 1, S}, {"app_id", 2, S}, {"type", 3, E, kOne, "pb.ChannelType"}}},
           {"pb.ChannelItem", Strings({"Channel", "Name"})},
           {"pb.ChannelList", {{"channels", 1, M, kList, "pb.ChannelItem"}}},
       }},
      {"awards.proto",
       "awpb",
       {
           {"awpb.ReqFuncAward", Strings({"func", "mch_id"})},
           {"awpb.FuncAward",
            {{"func", 1, S},
             {"mch_id", 2, S},
             {"awards", 3, S},
             {"limit_num", 4, I32},
             {"awards_type", 5, I32},
             {"remark", 6, S}}},
           {"awpb.RespFuncAwardInfo",
            {{"code", 1, I32}, {"msg", 2, S}, {"data", 3, M, kOne, "awpb.FuncAward"}}},
           {"awpb.ArgAward", AwardRequest()},
           {"awpb.ResponseAwards", CodeMsgProp()},
       }},
  };
}

// Compares one field with its descriptor. A failed ASSERT returns from this helper only, so the
// caller goes on to the next field.
void CheckField(const Descriptor* d, const Field& want) {
  // Adds the field name to any failure below, next to the file and message names that the caller
  // has put in scope.
  SCOPED_TRACE(want.name);
  const FieldDescriptor* f = d->FindFieldByName(want.name);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->number(), want.number);
  // Maps are handled apart because the descriptor shows them as a repeated nested entry message,
  // with the key as field 1 and the value as field 2.
  if (want.card == kMap) {
    ASSERT_TRUE(f->is_map());
    const Descriptor* entry = f->message_type();
    // The entry type must be nested in the message that owns the map, as pb.LimitInfo.FscEntry is
    // in pb.LimitInfo.
    EXPECT_EQ(entry->full_name(), d->full_name() + "." + entry->name());
    const FieldDescriptor* key = entry->map_key();
    const FieldDescriptor* value = entry->map_value();
    EXPECT_EQ(key->name(), "key");
    EXPECT_EQ(key->number(), 1);
    // Every map in the tables has string keys. A map with another key type would need a key type
    // in Field.
    EXPECT_EQ(key->type(), S);
    EXPECT_EQ(value->name(), "value");
    EXPECT_EQ(value->number(), 2);
    EXPECT_EQ(value->type(), want.type);
    if (want.type == M) {
      EXPECT_EQ(value->message_type()->full_name(), want.type_name);
    }
    // The checks below would fail for a map: its own type is a message, not the value type held in
    // want.type.
    return;
  }
  EXPECT_FALSE(f->is_map());
  EXPECT_EQ(f->type(), want.type);
  EXPECT_EQ(f->is_repeated(), want.card == kList);
  // Single message fields do have presence and are exempt. A scalar marked optional would gain
  // presence and fail here.
  EXPECT_FALSE(f->has_presence() && f->type() != M) << "proto3 fields have no presence";
  // Only numeric, bool and enum lists can be packed; texts and messages cannot. In the tables this
  // applies to item of pb.Items and friend_ids of pb.UserFriend, which proto3 packs by default.
  if (want.card == kList && f->is_packable()) {
    EXPECT_TRUE(f->is_packed());
  }
  if (want.type == M) {
    EXPECT_EQ(f->message_type()->full_name(), want.type_name);
  }
  if (want.type == E) {
    EXPECT_EQ(f->enum_type()->full_name(), want.type_name);
  }
}

// Walks the expected files, messages and fields against the descriptors linked into the program.
// Counts are compared beside the lookups, so an added message or field fails as well as a missing
// one.
TEST(Schema, EveryMessageAndField) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Touch each file so the generated pool has built it.
  pb::ArgLogin::descriptor();
  // Together with its neighbours this names one message from each of the three files; a new file
  // in Schemas() needs its own line.
  pb::ArgMch::descriptor();
  awpb::FuncAward::descriptor();
  for (const File& file : Schemas()) {
    SCOPED_TRACE(file.path);
    const FileDescriptor* fd = pool->FindFileByName(file.path);
    // Ends the test when a file is not registered under its path, since fd is dereferenced right
    // after.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(fd->package(), file.package);
    // The files import nothing, so a message type used in two of them has to be declared in each.
    EXPECT_EQ(fd->dependency_count(), 0);
    EXPECT_EQ(fd->service_count(), 0);
    // Must be an ASSERT: the loop indexes the file's messages by position and would run past the
    // end if the file declared fewer.
    ASSERT_EQ(fd->message_type_count(), static_cast<int>(file.messages.size()));
    for (size_t i = 0; i < file.messages.size(); ++i) {
      const Msg& want = file.messages[i];
      SCOPED_TRACE(want.full_name);
      const Descriptor* d = fd->message_type(static_cast<int>(i));
      EXPECT_EQ(d->full_name(), want.full_name);
      EXPECT_EQ(d->index(), static_cast<int>(i));
      // Finding the same descriptor by full name shows that the name leads to this file's message.
      EXPECT_EQ(pool->FindMessageTypeByName(want.full_name), d);
      // Every wanted field is looked up by name below, so an equal count leaves no room for an
      // extra field.
      EXPECT_EQ(d->field_count(), static_cast<int>(want.fields.size()));
      // Counts the synthetic oneof behind an optional scalar too, so this also catches a field
      // marked optional.
      EXPECT_EQ(d->oneof_decl_count(), 0);
      for (const Field& f : want.fields) CheckField(d, f);
    }
  }
}

// Needed beside the main test, which finds fields by name and so does not notice their declaration
// order.
TEST(Schema, FieldsAreInNumberOrder) {
  // The record layout follows field numbers; declaration order must agree.
  for (const auto* d : {pb::ArgReport::descriptor(), pb::ArgFission::descriptor(),
                        pb::ReplyReport::descriptor(), awpb::ArgAward::descriptor()}) {
    // Starts at 1 to compare each field with the one before it. Gaps are fine, as in 2 then 4 in
    // pb.ArgReport; only the order counts.
    for (int i = 1; i < d->field_count(); ++i) {
      EXPECT_LT(d->field(i - 1)->number(), d->field(i)->number()) << d->full_name();
    }
  }
}

// The protobuf compiler builds an entry name from the field name in camel case plus "Entry", so
// fsc gives FscEntry. Renaming a map field renames this type as well.
TEST(Schema, MapEntryNames) {
  EXPECT_EQ(pb::LimitInfo::descriptor()->FindFieldByName("fsc")->message_type()->full_name(),
            "pb.LimitInfo.FscEntry");
  EXPECT_EQ(pb::ReplyReport::descriptor()->FindFieldByName("prop")->message_type()->full_name(),
            "pb.ReplyReport.PropEntry");
  EXPECT_EQ(pb::UserFriend::descriptor()->FindFieldByName("data")->message_type()->full_name(),
            "pb.UserFriend.DataEntry");
}

// Checks the enum in both directions, number to name and name to number. Names are matched
// exactly, including the mixed case of VGame.
TEST(Schema, ChannelTypeTables) {
  const auto* e = pb::ChannelType_descriptor();
  EXPECT_EQ(e->full_name(), "pb.ChannelType");
  EXPECT_EQ(e->file()->name(), "pb/mch.proto");
  EXPECT_EQ(e->index(), 0);
  EXPECT_EQ(e->file()->enum_type_count(), 1);
  // A fourth value fails here, so the table below has to grow with the enum.
  ASSERT_EQ(e->value_count(), 3);
  const std::pair<int, const char*> want[] = {{0, "ALL"}, {1, "APP"}, {2, "VGame"}};
  for (const auto& [num, name] : want) {
    EXPECT_EQ(pb::ChannelType_Name(static_cast<pb::ChannelType>(num)), name);
    pb::ChannelType parsed = pb::ALL;
    ASSERT_TRUE(pb::ChannelType_Parse(name, &parsed));
    EXPECT_EQ(parsed, num);
  }
}

// The two packages declare the same award messages separately. Equal names, numbers and types keep
// them interchangeable on the wire, so a field added to one must be added to the other.
TEST(Schema, TwinAwardMessagesDifferOnlyByPackage) {
  const Descriptor* pairs[][2] = {
      {pb::ArgAward::descriptor(), awpb::ArgAward::descriptor()},
      {pb::ResponseAwards::descriptor(), awpb::ResponseAwards::descriptor()}};
  for (const auto& [a, b] : pairs) {
    // Both twins live in one descriptor pool, where a full name can stand for only one message;
    // the package keeps them apart.
    EXPECT_NE(a->full_name(), b->full_name());
    // Guards the loop, which uses the field count of a to index into b.
    ASSERT_EQ(a->field_count(), b->field_count());
    for (int i = 0; i < a->field_count(); ++i) {
      EXPECT_EQ(a->field(i)->name(), b->field(i)->name());
      EXPECT_EQ(a->field(i)->number(), b->field(i)->number());
      EXPECT_EQ(a->field(i)->type(), b->field(i)->type());
    }
  }
}

}  // namespace
