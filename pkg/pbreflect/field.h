#pragma once
// Typed access to one field value over protobuf reflection, so the writers
// of the JSON and text forms share one switch over the field kinds.

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>

namespace sharesrv::pbreflect {

// An enum value by number (it may be one the schema does not name).
struct EnumNumber {
  const google::protobuf::EnumDescriptor* type;
  int value;
};

// Calls `fn` with the value of a singular field (index < 0) or of element
// `index` of a repeated field, typed as one of: int32_t, int64_t, uint32_t,
// uint64_t, double, float, bool, EnumNumber, const std::string& (strings and
// bytes) or const google::protobuf::Message&.
template <typename Fn>
void VisitValue(const google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                int index, Fn&& fn) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      fn(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
      return;
    case FD::CPPTYPE_INT64:
      fn(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
      return;
    case FD::CPPTYPE_UINT32:
      fn(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      return;
    case FD::CPPTYPE_UINT64:
      fn(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
      return;
    case FD::CPPTYPE_DOUBLE:
      fn(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
      return;
    case FD::CPPTYPE_FLOAT:
      fn(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
      return;
    case FD::CPPTYPE_BOOL:
      fn(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f));
      return;
    case FD::CPPTYPE_ENUM:
      fn(EnumNumber{f->enum_type(),
                    rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f)});
      return;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(msg, f, index, &scratch)
                                 : r->GetStringReference(msg, f, &scratch);
      fn(s);
      return;
    }
    case FD::CPPTYPE_MESSAGE:
      fn(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
      return;
  }
}

}  // namespace sharesrv::pbreflect
