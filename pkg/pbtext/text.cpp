/*
 * Turns a protobuf message into one line of text by walking it through reflection. A non-null
 * message always ends up in AppendFields, which takes the listed fields in order and hands their
 * values to AppendValue; that calls AppendFields again for a nested message, so the recursion is
 * as deep as the nesting. Maps take a detour through AppendMap, because their entries are sorted
 * first, and unknown fields close each level. The helpers append to the caller's string and keep
 * no state between calls.
 */
#include "pkg/pbtext/text.h"

#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "pkg/json/quote.h"
#include "pkg/pbreflect/field.h"

namespace sharesrv::pbtext {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

template <typename T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest digits that read back to the same value; exponent form when the
// decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05).
template <typename F>
void AppendFloat(std::string& out, F v) {
  // NaN and the infinities must leave first: their text has no exponent for the code below to
  // find.
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over: "1e+06" is read from "06"
  // and gives 6, "1.5e-05" from "-05" and gives -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 100000 has exponent 5 and goes on to the fixed form, 1234567 has exponent 6 and stays
  // 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += s;  // to_chars already writes at least two exponent digits
    return;
  }
  // This overwrites the buffer that `s` points into, so `s` must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

// Declared early because AppendValue and AppendFields call each other.
void AppendFields(std::string& out, const Message& msg);

void AppendValue(std::string& out, const Message& msg, const FieldDescriptor* f, int index) {
  pbreflect::VisitValue(msg, f, index, [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    // bool has to be tested before the integral branch, since it is an integral type too and
    // std::to_chars refuses it.
    if constexpr (std::is_same_v<V, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<V, pbreflect::EnumNumber>) {
      out += EnumString(v.type, v.value);
    } else if constexpr (std::is_floating_point_v<V>) {
      AppendFloat(out, v);
    } else if constexpr (std::is_integral_v<V>) {
      AppendInt(out, v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      AppendQuoted(out, v);
    } else {
      // Inner fields bring their own trailing blank, so a filled message ends in " >" and an empty
      // one is "<>".
      out += '<';
      AppendFields(out, v);
      out += '>';
    }
  });
}

// Orders map entries by key: texts by bytes, numbers by value.
bool KeyLess(const Message& a, const Message& b, const FieldDescriptor* key) {
  // The reflection of `a` also reads `b`, so both must be entries of the same map type.
  const Reflection* r = a.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(a, key) < r->GetInt32(b, key);
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(a, key) < r->GetInt64(b, key);
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(a, key) < r->GetUInt32(b, key);
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(a, key) < r->GetUInt64(b, key);
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(a, key) < r->GetBool(b, key);
    case FieldDescriptor::CPPTYPE_STRING: {
      // Each side needs its own scratch string, as either returned reference may point into it.
      std::string sa, sb;
      return r->GetStringReference(a, key, &sa) < r->GetStringReference(b, key, &sb);
    }
    default:
      return false;  // map keys are never floats, enums or messages
  }
}

void AppendMap(std::string& out, const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  int n = r->FieldSize(msg, f);
  std::vector<const Message*> entries;
  entries.reserve(n);
  // The pointers refer to entries owned by `msg`, which must stay unchanged until the loop below
  // is done.
  for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(msg, f, i));
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Message* a, const Message* b) { return KeyLess(*a, *b, key); });
  for (const Message* e : entries) {
    out += f->name();
    out += ":<key:";
    AppendValue(out, *e, key, -1);
    out += " value:";
    // Key and value go straight to AppendValue, so zeros are written here although plain fields
    // skip them: value:0.
    AppendValue(out, *e, value, -1);
    out += " > ";
  }
}

// Writes unknown fields in stored order. With no schema the numbers appear as raw unsigned values:
// an int32 of -1 shows as 18446744073709551615, a float 1.0 as 1065353216.
void AppendUnknown(std::string& out, const UnknownFieldSet& set) {
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& u = set.field(i);
    AppendInt(out, u.number());
    switch (u.type()) {
      case UnknownField::TYPE_VARINT:
        out += ':';
        AppendInt(out, u.varint());
        break;
      case UnknownField::TYPE_FIXED32:
        out += ':';
        AppendInt(out, u.fixed32());
        break;
      case UnknownField::TYPE_FIXED64:
        out += ':';
        AppendInt(out, u.fixed64());
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED:
        out += ':';
        AppendQuoted(out, u.length_delimited());
        break;
      case UnknownField::TYPE_GROUP:
        out += " { ";
        AppendUnknown(out, u.group());
        out += '}';
        break;
    }
    out += ' ';
  }
}

// Whether a listed field still counts as unset: without presence, -0.0 is a
// zero value too.
bool IsZeroFloat(const Message& msg, const FieldDescriptor* f) {
  // Fields with presence keep an explicit zero. Repeated fields have no presence either and must
  // be ruled out before the singular getters are called.
  if (f->is_repeated() || f->has_presence()) return false;
  const Reflection* r = msg.GetReflection();
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) return r->GetDouble(msg, f) == 0;
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) return r->GetFloat(msg, f) == 0;
  return false;
}

void AppendFields(std::string& out, const Message& msg) {
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);  // set fields only, by field number
  for (const FieldDescriptor* f : fields) {
    // A map field is also repeated, so this test has to come first or the entries would be written
    // unsorted.
    if (f->is_map()) {
      AppendMap(out, msg, f);
      continue;
    }
    if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        out += f->name();
        out += ':';
        AppendValue(out, msg, f, i);
        out += ' ';
      }
      continue;
    }
    if (IsZeroFloat(msg, f)) continue;
    out += f->name();
    out += ':';
    AppendValue(out, msg, f, -1);
    out += ' ';
  }
  AppendUnknown(out, r->GetUnknownFields(msg));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kOctal[] = "01234567";
  out += '"';
  for (char ch : s) {
    // Without the cast a byte from 0x80 up could be negative and index outside kOctal.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          // The three digits are the top two bits and two groups of three: 0xE4 gives 3, 4, 4, so
          // \344. The fixed width keeps a digit that follows from being read as part of the
          // escape.
          out += kOctal[c >> 6];
          out += kOctal[(c >> 3) & 7];
          out += kOctal[c & 7];
        }
    }
  }
  out += '"';
}

std::string EnumString(const google::protobuf::EnumDescriptor* desc, int value) {
  if (const auto* v = desc->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

void AppendString(std::string& out, const Message& msg) {
  AppendFields(out, msg);
}

std::string String(const Message& msg) {
  std::string out;
  AppendFields(out, msg);
  return out;
}

std::string String(const Message* msg) {
  return msg ? String(*msg) : std::string("<nil>");
}

// The text is quoted a second time here, as JSON, so quotes and backslashes already escaped by
// AppendQuoted are escaped again. The pointer overload of String turns a null message into
// "<nil>".
void LogValue(std::string& out, const TextValue& v) {
  json::AppendQuoted(out, String(v.msg));
}

}  // namespace sharesrv::pbtext
