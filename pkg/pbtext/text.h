#pragma once
// The compact one-line text form of a message, used when a message is
// logged as text (for example a request under the key "param"):
//
//   item:3 item:5 item:0
//   fsc:<key:"a" value:<item:4 item:5 item:6 > > times:2
//
// Fields in number order, zero values skipped, every field followed by one
// blank, nested messages in <...>, map entries sorted by key, bytes outside
// printable ASCII as three-digit octal escapes, unknown fields last as
// number:value. An empty message gives "", no message gives "<nil>".

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>

namespace sharesrv::pbtext {

std::string String(const google::protobuf::Message& msg);
// "<nil>" for a null message.
std::string String(const google::protobuf::Message* msg);
void AppendString(std::string& out, const google::protobuf::Message& msg);

// Appends a text or bytes value as the text form writes it: in double
// quotes, with \n \r \t \" \\ escaped and bytes outside printable ASCII
// as three-digit octal escapes.
void AppendQuoted(std::string& out, std::string_view s);

// The name of an enum value, or its number in decimal when it has no name.
std::string EnumString(const google::protobuf::EnumDescriptor* desc, int value);

template <typename E>
requires google::protobuf::is_proto_enum<E>::value std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Logs a message as its compact text (a JSON string) without building the
// text when the entry's level is off: log::Infow("[req] - Report", "param", AsText(req)).
struct TextValue {
  const google::protobuf::Message* msg;
};
inline TextValue AsText(const google::protobuf::Message& msg) {
  return {&msg};
}
inline TextValue AsText(const google::protobuf::Message* msg) {
  return {msg};
}
void LogValue(std::string& out, const TextValue& v);

}  // namespace sharesrv::pbtext
