#pragma once
// The JSON form of protobuf messages: the plain writing of the record, not
// the protobuf JSON mapping. Keys are the field names as declared
// ("mch_id", "App"); zero values (0, "", false, empty list or map, absent
// message) and unknown fields are left out, so an all-zero message is {};
// 64-bit integers are plain numbers; enums are numbers; bytes are base64;
// maps are objects keyed by the key's text; nested messages are objects.
//
// Two writers:
//   kStandard  HTML-safe (<, >, &, U+2028, U+2029 escaped), map keys sorted,
//              shortest floats (exponent form below 1e-6 and from 1e21);
//              for reply bodies.
//   kFast      no HTML escaping, map keys in storage order, floats with at
//              most six decimals; for log entries.
// NaN and infinities, which JSON cannot hold, are written as null. Text that
// is not valid UTF-8 is written with U+FFFD in place of the broken bytes.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::pbjson {

enum class Style { kStandard, kFast };

void AppendJSON(std::string& out, const google::protobuf::Message& msg, Style style);
// "null" for a null message.
void AppendJSON(std::string& out, const google::protobuf::Message* msg, Style style);

// Standard-compatible form.
std::string Marshal(const google::protobuf::Message& msg);
// Fast form.
std::string MarshalFast(const google::protobuf::Message& msg);

// Binds a JSON object into `msg`, over what it already holds. Each key picks
// the field of the same name, else one whose name differs only in ASCII
// letter case; unknown keys are ignored; null leaves a field as it was; an
// array replaces a repeated field; an object adds to a map (a repeated key
// replaces its value) and merges into a message field.
//
// Malformed JSON fails and leaves `msg` untouched. A value of the wrong kind
// (a string for a number, a number with a fraction or exponent for an
// integer, a number outside the field's range, an object or array for a
// scalar) fails the binding: that field is left as it was, the other keys are
// still bound, and the first such error is returned, reading
// "json: cannot unmarshal <what> into field <Message>.<field> of type <type>".
errors::Error Unmarshal(std::string_view data, google::protobuf::Message& msg);

// Logs a message as a value in its fast JSON form:
//   log::Infow("[resp] - Report", "result", pbjson::AsJSON(reply));
struct JSONValue {
  const google::protobuf::Message* msg;
};
inline JSONValue AsJSON(const google::protobuf::Message& msg) {
  return {&msg};
}
inline JSONValue AsJSON(const google::protobuf::Message* msg) {
  return {msg};
}
void LogValue(std::string& out, const JSONValue& v);

}  // namespace sharesrv::pbjson
