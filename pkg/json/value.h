#pragma once
// A strict JSON reader for request bodies. The whole text is checked before
// anything is bound, so malformed input leaves the target untouched. Strings
// come out as valid UTF-8 (invalid bytes and lone surrogate escapes become
// U+FFFD, never an error); numbers keep their literal so that the binder can
// tell 1 from 1.0 and reject values outside a field's range.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::json {

struct Member;

struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;             // kString: the text; kNumber: the literal as written
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in input order, repeated keys kept

  bool IsNull() const { return kind == Kind::kNull; }
  // "null", "bool", "number 1.5", "string", "array" or "object": how binding
  // errors name what they met.
  std::string Describe() const;
};

struct Member {
  std::string key;
  Value value;
};

// The errors of the binders that fill records and messages from a Value,
// one format for all of them:
//   "json: cannot unmarshal <what> into field <field> of type <type>"
//   "json: cannot unmarshal <what> into value of type <type>" (the whole body)
// where <what> is Value::Describe().
errors::Error FieldTypeError(const Value& v, std::string_view field, std::string_view type);
errors::Error ValueTypeError(const Value& v, std::string_view type);

// Nesting deeper than this is refused as malformed.
inline constexpr int kMaxDepth = 1000;

// Reads exactly one JSON value; anything but white space after it is an
// error. Errors read "json: <what> at offset <n>".
errors::Result<Value> Parse(std::string_view data);

// Number literals as integers: false for a fraction, an exponent or a value
// outside the type.
bool LiteralToInt64(std::string_view literal, int64_t& out);
bool LiteralToUint64(std::string_view literal, uint64_t& out);
// Any number literal as a double: false when it overflows; values too small
// to represent become 0.
bool LiteralToDouble(std::string_view literal, double& out);

// The index of the name that a JSON key selects: an exact match first, else
// the first name equal to the key under ASCII case folding; -1 for none.
int MatchKey(std::span<const std::string_view> names, std::string_view key);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Standard base64 with padding, as JSON carries bytes.
void AppendBase64(std::string& out, std::string_view bytes);
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace sharesrv::json
