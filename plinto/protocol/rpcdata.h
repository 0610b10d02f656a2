/*
 * Describes messages as data: a struct holds its members and a Fields() list and passes itself to
 * Message<M>, which uses that list to size, write, parse and print it. Writing walks the list
 * backwards into a buffer filled from the end, so the list has to stay in ascending number for the
 * bytes to come out in that order. Keys are written as one byte, num << 3 | wire type, which
 * limits field numbers to 15. A member missing from Fields() is neither sent, read nor printed,
 * and the compiler does not notice.
 */
#pragma once
// The platform's RPC messages (schema "rpcdata.proto", package protocol):
// 17 plain records with their own proto3 codec (message.h). The share
// service builds ArgSLS, ArgPromotionUpdateData and ArgAddUserRelation and
// reads ReplyCommon; the others exist for the platform's other calls.
//
//   ArgSLS row;
//   row.Table = "share";
//   row.Data["action"] = "getdata";
//   auto [bytes, err] = row.Marshal();
//
// ReplyOpData's values are DataValue messages that may be absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "plinto/protocol/message.h"

namespace plinto::protocol {

// The highest number, 13, gives the key 13 << 3 | 2 = 106, which fits the single key byte; 16 << 3
// is 128, which a varint reader takes as the start of a longer key.
struct FromHall : Message<FromHall> {
  static constexpr const char* kName = "FromHall";
  static constexpr const char* kFullName = "protocol.FromHall";
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  uint32_t Version = 0;
  std::string Session;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint32_t Region = 0;
  uint32_t OpType = 0;
  std::string GUID;
  std::string IP;
  // A zero value inside an entry is still written: {5: 0} becomes 5A 04 08 05 10 00, while a zero
  // scalar field vanishes. If a key arrives twice, the later entry wins.
  std::map<int32_t, int32_t> HallOperatedProps;
  std::string FromClientData;
  std::string FromHallData;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<FromHall, uint32_t>{1, "UserID", "UserID", &FromHall::UserID},
        Field<FromHall, uint32_t>{2, "HallID", "HallID", &FromHall::HallID},
        Field<FromHall, uint32_t>{3, "Version", "Version", &FromHall::Version},
        Field<FromHall, std::string>{4, "Session", "Session", &FromHall::Session},
        Field<FromHall, uint32_t>{5, "AppID", "AppID", &FromHall::AppID},
        Field<FromHall, uint32_t>{6, "ChannelID", "ChannelID", &FromHall::ChannelID},
        Field<FromHall, uint32_t>{7, "Region", "Region", &FromHall::Region},
        Field<FromHall, uint32_t>{8, "OpType", "OpType", &FromHall::OpType},
        Field<FromHall, std::string>{9, "GUID", "GUID", &FromHall::GUID},
        Field<FromHall, std::string>{10, "IP", "IP", &FromHall::IP},
        Field<FromHall, std::map<int32_t, int32_t>>{11, "HallOperatedProps", "HallOperatedProps",
                                                    &FromHall::HallOperatedProps},
        Field<FromHall, std::string>{12, "FromClientData", "FromClientData",
                                     &FromHall::FromClientData},
        Field<FromHall, std::string>{13, "FromHallData", "FromHallData", &FromHall::FromHallData});
  }
};

// Shared names do not mean shared numbers: FromHall's field 4 is Session, but here 4 is GUID, so
// bytes of one message must not be decoded as the other.
struct ToHall : Message<ToHall> {
  static constexpr const char* kName = "ToHall";
  static constexpr const char* kFullName = "protocol.ToHall";
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  uint32_t Version = 0;
  std::string GUID;
  uint32_t OpType = 0;
  uint32_t OfflineOperate = 0;
  // A negative value is widened to 64 bits before writing, so -1 takes ten varint bytes plus the
  // key; reading keeps the low 32 bits and restores -1.
  int32_t Result = 0;
  std::map<int32_t, int32_t> HallOperatedProps;
  std::map<int32_t, int32_t> PropsToOperate;
  std::string ToClientData;
  std::string ToHallData;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ToHall, uint32_t>{1, "UserID", "UserID", &ToHall::UserID},
        Field<ToHall, uint32_t>{2, "HallID", "HallID", &ToHall::HallID},
        Field<ToHall, uint32_t>{3, "Version", "Version", &ToHall::Version},
        Field<ToHall, std::string>{4, "GUID", "GUID", &ToHall::GUID},
        Field<ToHall, uint32_t>{5, "OpType", "OpType", &ToHall::OpType},
        Field<ToHall, uint32_t>{6, "OfflineOperate", "OfflineOperate", &ToHall::OfflineOperate},
        Field<ToHall, int32_t>{7, "Result", "Result", &ToHall::Result},
        Field<ToHall, std::map<int32_t, int32_t>>{8, "HallOperatedProps", "HallOperatedProps",
                                                  &ToHall::HallOperatedProps},
        Field<ToHall, std::map<int32_t, int32_t>>{9, "PropsToOperate", "PropsToOperate",
                                                  &ToHall::PropsToOperate},
        Field<ToHall, std::string>{10, "ToClientData", "ToClientData", &ToHall::ToClientData},
        Field<ToHall, std::string>{11, "ToHallData", "ToHallData", &ToHall::ToHallData});
  }
};

// Numbers and types match ReplyCommon, so equal contents encode to the same bytes; only kName and
// kFullName tell the two apart.
struct ToHallReply : Message<ToHallReply> {
  static constexpr const char* kName = "ToHallReply";
  static constexpr const char* kFullName = "protocol.ToHallReply";
  int32_t Status = 0;
  std::string Msg;

  static constexpr auto Fields() {
    return std::make_tuple(Field<ToHallReply, int32_t>{1, "Status", "Status", &ToHallReply::Status},
                           Field<ToHallReply, std::string>{2, "Msg", "Msg", &ToHallReply::Msg});
  }
};

// Status 0 with an empty Msg encodes to no bytes, and empty input decodes without error. An empty
// body read into a fresh message is therefore indistinguishable from an explicit Status 0.
struct ReplyCommon : Message<ReplyCommon> {
  static constexpr const char* kName = "ReplyCommon";
  static constexpr const char* kFullName = "protocol.ReplyCommon";
  int32_t Status = 0;
  std::string Msg;

  static constexpr auto Fields() {
    return std::make_tuple(Field<ReplyCommon, int32_t>{1, "Status", "Status", &ReplyCommon::Status},
                           Field<ReplyCommon, std::string>{2, "Msg", "Msg", &ReplyCommon::Msg});
  }
};

struct ArgSmsCaptcha : Message<ArgSmsCaptcha> {
  static constexpr const char* kName = "ArgSmsCaptcha";
  static constexpr const char* kFullName = "protocol.ArgSmsCaptcha";
  std::string Phone;
  // Being text, it keeps leading zeros: "0042" travels as four characters.
  std::string Code;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgSmsCaptcha, std::string>{1, "Phone", "Phone", &ArgSmsCaptcha::Phone},
        Field<ArgSmsCaptcha, std::string>{2, "Code", "Code", &ArgSmsCaptcha::Code});
  }
};

struct ArgKafka : Message<ArgKafka> {
  static constexpr const char* kName = "ArgKafka";
  static constexpr const char* kFullName = "protocol.ArgKafka";
  std::string Topic;
  std::string Value;
  // A wider varint on the wire is cut to its low 32 bits when read, without an error.
  uint32_t Timestamp = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgKafka, std::string>{1, "Topic", "Topic", &ArgKafka::Topic},
        Field<ArgKafka, std::string>{2, "Value", "Value", &ArgKafka::Value},
        Field<ArgKafka, uint32_t>{3, "Timestamp", "Timestamp", &ArgKafka::Timestamp});
  }
};

struct ArgPromotionUpdateData : Message<ArgPromotionUpdateData> {
  static constexpr const char* kName = "ArgPromotionUpdateData";
  static constexpr const char* kFullName = "protocol.ArgPromotionUpdateData";
  uint32_t UserID = 0;
  // Entries are written in key order, so equal maps give equal bytes; {"a": "1"} becomes 12 06 0A
  // 01 61 12 01 31.
  std::map<std::string, std::string> Data;

  static constexpr auto Fields() {
    return std::make_tuple(Field<ArgPromotionUpdateData, uint32_t>{1, "UserID", "UserID",
                                                                   &ArgPromotionUpdateData::UserID},
                           Field<ArgPromotionUpdateData, std::map<std::string, std::string>>{
                               2, "Data", "Data", &ArgPromotionUpdateData::Data});
  }
};

struct ArgSLS : Message<ArgSLS> {
  static constexpr const char* kName = "ArgSLS";
  static constexpr const char* kFullName = "protocol.ArgSLS";
  std::string Table;
  std::map<std::string, std::string> Data;

  // Table is the one field with two different names: wrong wire type errors say "Table", while
  // String() prints "table".
  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgSLS, std::string>{1, "Table", "table", &ArgSLS::Table},
        Field<ArgSLS, std::map<std::string, std::string>>{2, "Data", "Data", &ArgSLS::Data});
  }
};

struct ArgWhereUser : Message<ArgWhereUser> {
  static constexpr const char* kName = "ArgWhereUser";
  static constexpr const char* kFullName = "protocol.ArgWhereUser";
  // 300 encodes to 08 AC 02, and 0 to nothing.
  uint32_t UserID = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgWhereUser, uint32_t>{1, "UserID", "UserID", &ArgWhereUser::UserID});
  }
};

struct ReplyWhereUser : Message<ReplyWhereUser> {
  static constexpr const char* kName = "ReplyWhereUser";
  static constexpr const char* kFullName = "protocol.ReplyWhereUser";
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  std::string Session;

  // Number 3 is unused here. If a peer sends it, its bytes are kept in unknown_fields and written
  // back after Session; giving 3 to a new member would make the decoder interpret those bytes.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ReplyWhereUser, uint32_t>{1, "UserID", "UserID", &ReplyWhereUser::UserID},
        Field<ReplyWhereUser, uint32_t>{2, "HallID", "HallID", &ReplyWhereUser::HallID},
        Field<ReplyWhereUser, std::string>{4, "Session", "Session", &ReplyWhereUser::Session});
  }
};

struct ArgCmdMsg : Message<ArgCmdMsg> {
  static constexpr const char* kName = "ArgCmdMsg";
  static constexpr const char* kFullName = "protocol.ArgCmdMsg";
  uint32_t UserID = 0;
  // If field 2 occurs twice in the input, the later text replaces the earlier one, whereas a list
  // field would grow.
  std::string Cmd;

  static constexpr auto Fields() {
    return std::make_tuple(Field<ArgCmdMsg, uint32_t>{1, "UserID", "UserID", &ArgCmdMsg::UserID},
                           Field<ArgCmdMsg, std::string>{2, "Cmd", "Cmd", &ArgCmdMsg::Cmd});
  }
};

struct ArgAddUserRelation : Message<ArgAddUserRelation> {
  static constexpr const char* kName = "ArgAddUserRelation";
  static constexpr const char* kFullName = "protocol.ArgAddUserRelation";
  uint32_t UserID = 0;
  // It has the same type as UserID, so swapping their numbers in Fields() would still compile and
  // exchange the two ids on the wire.
  uint32_t FriendID = 0;
  std::string Event;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgAddUserRelation, uint32_t>{1, "UserID", "UserID", &ArgAddUserRelation::UserID},
        Field<ArgAddUserRelation, uint32_t>{2, "FriendID", "FriendID",
                                            &ArgAddUserRelation::FriendID},
        Field<ArgAddUserRelation, std::string>{3, "Event", "Event", &ArgAddUserRelation::Event});
  }
};

struct ArgGetProp : Message<ArgGetProp> {
  static constexpr const char* kName = "ArgGetProp";
  static constexpr const char* kFullName = "protocol.ArgGetProp";
  uint32_t UserID = 0;
  // Written as one packed run: {1, 300} becomes 12 03 01 AC 02, where 3 is the byte length, not
  // the count. Decoding also accepts one key per element, and both forms append, so order and
  // duplicates are kept and decoding twice without Reset doubles the list.
  std::vector<int32_t> DataIDs;
  // Values are 64 bits wide while keys are 32; an entry that arrives without its value reads as 0.
  std::map<int32_t, int64_t> Data;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgGetProp, uint32_t>{1, "UserID", "UserID", &ArgGetProp::UserID},
        Field<ArgGetProp, std::vector<int32_t>>{2, "DataIDs", "DataIDs", &ArgGetProp::DataIDs},
        Field<ArgGetProp, std::map<int32_t, int64_t>>{3, "Data", "Data", &ArgGetProp::Data});
  }
};

struct ReplyGetProp : Message<ReplyGetProp> {
  static constexpr const char* kName = "ReplyGetProp";
  static constexpr const char* kFullName = "protocol.ReplyGetProp";
  // Decoding merges by key: input holding {2: 7} read over {1: 5} leaves both entries.
  std::map<int32_t, int64_t> Data;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ReplyGetProp, std::map<int32_t, int64_t>>{1, "Data", "Data", &ReplyGetProp::Data});
  }
};

struct ArgOpData : Message<ArgOpData> {
  static constexpr const char* kName = "ArgOpData";
  static constexpr const char* kFullName = "protocol.ArgOpData";
  uint32_t UserID = 0;
  uint32_t Options = 0;
  // Text here, although FromHall and ToHall carry a number under the same name.
  std::string OpType;
  // Each element gets its own key, and empty ones are not dropped: {"", "a"} becomes 22 00 22 01
  // 61, so positions survive the round trip.
  std::vector<std::string> Ext;
  std::map<int32_t, int64_t> Data;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field<ArgOpData, uint32_t>{1, "UserID", "UserID", &ArgOpData::UserID},
        Field<ArgOpData, uint32_t>{2, "Options", "Options", &ArgOpData::Options},
        Field<ArgOpData, std::string>{3, "OpType", "OpType", &ArgOpData::OpType},
        Field<ArgOpData, std::vector<std::string>>{4, "Ext", "Ext", &ArgOpData::Ext},
        Field<ArgOpData, std::map<int32_t, int64_t>>{5, "Data", "Data", &ArgOpData::Data});
  }
};

// Must be defined before ReplyOpData, whose std::optional needs the complete type. With all
// members zero it encodes to no bytes.
struct DataValue : Message<DataValue> {
  static constexpr const char* kName = "DataValue";
  static constexpr const char* kFullName = "protocol.DataValue";
  int64_t Value = 0;
  int64_t Before = 0;
  int64_t After = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Field<DataValue, int64_t>{1, "Value", "Value", &DataValue::Value},
                           Field<DataValue, int64_t>{2, "Before", "Before", &DataValue::Before},
                           Field<DataValue, int64_t>{3, "After", "After", &DataValue::After});
  }
};

struct ReplyOpData : Message<ReplyOpData> {
  static constexpr const char* kName = "ReplyOpData";
  static constexpr const char* kFullName = "protocol.ReplyOpData";
  // Absent and all-zero values stay distinct on the wire: for key 7, an absent value gives 0A 02
  // 08 07 and a zero DataValue gives 0A 04 08 07 12 00. Decoding restores the difference, so check
  // has_value() before using an entry. String() loses it, printing value:<> for both.
  std::map<int32_t, std::optional<DataValue>> Data;

  static constexpr auto Fields() {
    return std::make_tuple(Field<ReplyOpData, std::map<int32_t, std::optional<DataValue>>>{
        1, "Data", "Data", &ReplyOpData::Data});
  }
};

}  // namespace plinto::protocol
