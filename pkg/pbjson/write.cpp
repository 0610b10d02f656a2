/*
 * Writes protobuf messages as JSON by walking their descriptors. AppendObject visits the fields in
 * declaration order, skips those that Omitted rules out, and sends maps, lists and single values
 * on to AppendValue, which calls AppendObject again for nested messages. The style is passed down
 * through the whole recursion and decides quoting, map order and float format. Everything is
 * appended to one caller-owned string, so existing content is kept.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/json/quote.h"
#include "pkg/json/value.h"
#include "pkg/pbjson/json.h"
#include "pkg/pbreflect/field.h"

namespace sharesrv::pbjson {
namespace {

using json::AppendBase64;
using json::DecodeBase64;
using json::EqualFoldASCII;
using json::LiteralToDouble;
using json::LiteralToInt64;
using json::LiteralToUint64;
using json::Member;
using json::Parse;
using json::Value;

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

template <typename T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters. to_chars adds no
  // terminator, so the length comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest digits that read back to the same value; exponent form below
// 1e-6 and from 1e21, with the exponent written without a leading zero.
template <typename F>
void AppendFloatStandard(std::string& out, F v) {
  char buf[64];
  F abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet has to print as 0, not in exponent form. Below
  // 1e21 the fixed form has at most 21 digits before the point, so the buffer suffices.
  bool sci = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, res.ptr - buf);
  // to_chars pads the exponent to two digits. Only small negative exponents can carry that zero,
  // since positive ones start at 21; e-10 is left alone.
  if (sci && s.size() >= 4 && s[s.size() - 4] == 'e' && s[s.size() - 3] == '-' &&
      s[s.size() - 2] == '0') {
    out.append(s.substr(0, s.size() - 2));  // e-07 -> e-7
    out += s.back();
    return;
  }
  out += s;
}

// At most six decimals, trailing zeros dropped; large values fall back to
// the standard form. A double is scaled by 10^6 only while the product is
// below 2^53, where a double still holds every integer: past that the
// decimals come out wrong, and past 2^64 the conversion is undefined.
template <typename F>
void AppendFloatFast(std::string& out, F v) {
  constexpr uint64_t kScale = 1000000;
  constexpr double kLimit = sizeof(F) == 4 ? double(0x4ffffff) : 0x1p53 / double(kScale);
  double d = v;
  // The sign is written here and the rest works on the magnitude, so the fallback below does not
  // write it a second time.
  if (d < 0) {
    out += '-';
    d = -d;
  }
  // For a double the limit is about 9.007e9, so 123456789 is scaled while 1e13 + 0.25 takes the
  // standard form.
  if (d > kLimit) {
    AppendFloatStandard(out, static_cast<F>(d));
    return;
  }
  // Adding 0.5 before the cut rounds to the nearest: 3.14159265 becomes 3141593, which splits into
  // 3 and 141593.
  auto scaled = static_cast<uint64_t>(d * double(kScale) + 0.5);
  AppendInt(out, scaled / kScale);
  uint64_t frac = scaled % kScale;
  if (frac == 0) return;
  out += '.';
  // Filled from the right with all six places, so leading zeros survive: a fraction of 2 becomes
  // 000002.
  char digits[7];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  // Cuts trailing zeros, so 250000 is written as 25. The loop needs no lower bound because a zero
  // fraction has already returned.
  int n = 6;
  while (digits[n - 1] == '0') --n;
  out.append(digits, n);
}

template <typename F>
void AppendFloat(std::string& out, F v, Style style) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  if (style == Style::kFast) {
    AppendFloatFast(out, v);
  } else {
    AppendFloatStandard(out, v);
  }
}

// Declared ahead because AppendValue and AppendObject call each other.
void AppendObject(std::string& out, const Message& msg, Style style);

// `index` picks an element of a repeated field; -1 stands for a singular field.
void AppendValue(std::string& out, const Message& msg, const FieldDescriptor* f, int index,
                 Style style) {
  pbreflect::VisitValue(msg, f, index, [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    // bool is an integral type too, so this branch must precede the integral one or true would be
    // written as a number.
    if constexpr (std::is_same_v<V, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<V, pbreflect::EnumNumber>) {
      AppendInt(out, v.value);  // enums as numbers
    } else if constexpr (std::is_floating_point_v<V>) {
      AppendFloat(out, v, style);
    } else if constexpr (std::is_integral_v<V>) {
      AppendInt(out, v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      // Strings and bytes are both std::string in C++, so only the descriptor tells them apart.
      // Quoting bytes as text would replace those that are not valid UTF-8.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        out += '"';
        AppendBase64(out, v);
        out += '"';
      } else {
        json::AppendQuoted(out, v, style == Style::kStandard);
      }
    } else {
      AppendObject(out, v, style);
    }
  });
}

// The text of a map key as JSON object keys carry it.
std::string KeyText(const Message& entry, const FieldDescriptor* key) {
  // Numbers come out in plain decimal, the same text that the binder uses to match keys.
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, key) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(entry, key);
    default:
      return {};  // map keys are never floats, enums or messages
  }
}

void AppendMap(std::string& out, const Message& msg, const FieldDescriptor* f, Style style) {
  const Reflection* r = msg.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  int n = r->FieldSize(msg, f);
  // Pairs each key's text with a pointer to its entry, so sorting moves no messages. The pointers
  // hold because the message is not changed during the call.
  std::vector<std::pair<std::string, const Message*>> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(msg, f, i);
    entries.emplace_back(KeyText(e, key), &e);
  }
  if (style == Style::kStandard) {
    // Compares the text, so the integer keys -1, 10 and 9 stay in that order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out += '{';
  bool first = true;
  for (const auto& [k, e] : entries) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k, style == Style::kStandard);
    out += ':';
    // The value is written without asking Omitted, so a zero stays visible, as in {"false":0}.
    AppendValue(out, *e, value, -1, style);
  }
  out += '}';
}

// Whether a field is left out: zero values and empty lists. Without
// presence, -0.0 counts as zero as well.
bool Omitted(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  // Repeated fields, maps included, are settled first because reflection's HasField may not be
  // called on them.
  if (f->is_repeated()) return r->FieldSize(msg, f) == 0;
  if (!r->HasField(msg, f)) return true;
  // With presence, being set is enough: an empty submessage is written as {}.
  if (f->has_presence()) return false;
  // Compares by value, which catches -0.0; NaN is not equal to zero, so it is kept and written as
  // null.
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) return r->GetDouble(msg, f) == 0;
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) return r->GetFloat(msg, f) == 0;
  return false;
}

void AppendObject(std::string& out, const Message& msg, Style style) {
  const auto* d = msg.GetDescriptor();
  out += '{';
  // Tracks whether something has been written. The loop index would not do, since skipped fields
  // would leave a stray comma.
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (Omitted(msg, f)) continue;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, f->name(), style == Style::kStandard);
    out += ':';
    // Maps count as repeated as well, and would come out as arrays of entries if tested second.
    if (f->is_map()) {
      AppendMap(out, msg, f, style);
    } else if (f->is_repeated()) {
      out += '[';
      int n = msg.GetReflection()->FieldSize(msg, f);
      for (int k = 0; k < n; ++k) {
        if (k > 0) out += ',';
        AppendValue(out, msg, f, k, style);
      }
      out += ']';
    } else {
      AppendValue(out, msg, f, -1, style);
    }
  }
  out += '}';
}

}  // namespace

void AppendJSON(std::string& out, const Message& msg, Style style) {
  AppendObject(out, msg, style);
}

// Null is allowed at this outer level; nested values reach AppendObject by reference.
void AppendJSON(std::string& out, const Message* msg, Style style) {
  if (msg == nullptr) {
    out += "null";
    return;
  }
  AppendObject(out, *msg, style);
}

std::string Marshal(const Message& msg) {
  std::string out;
  AppendObject(out, msg, Style::kStandard);
  return out;
}

std::string MarshalFast(const Message& msg) {
  std::string out;
  AppendObject(out, msg, Style::kFast);
  return out;
}

// The wrapper holds just a pointer, so the message must still be alive when the log line is
// formatted. A null pointer is written as null.
void LogValue(std::string& out, const JSONValue& v) {
  AppendJSON(out, v.msg, Style::kFast);
}

}  // namespace sharesrv::pbjson
