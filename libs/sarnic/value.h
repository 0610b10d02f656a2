#pragma once
// The generic form of configuration documents: what YAML or JSON content of
// a namespace, or a namespace's flat pairs, become before they are decoded
// into records (unmarshal.h).
//
// YAML scalars are typed by the YAML 1.2 core schema: an unquoted 8080 is an
// integer, an unquoted true a flag, an unquoted ~ or null nothing, anything
// quoted a text. Parsing is bounded: nesting deeper than kMaxDepth or more
// nodes than the input can honestly hold (alias bombs) fail the parse.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/error.h"

namespace sarnic {

struct Entry;

struct Value {
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;          // kString
  std::vector<Value> items;  // kList
  std::vector<Entry> map;    // kMap, in document order

  static Value Text(std::string s);
  static Value Map();

  // "null", "flag", "integer", "number", "text", "list" or "map": how
  // decoding errors name what they met (never the value itself).
  std::string_view KindName() const;
};

// One key of a map with its value; pair-shaped so that maps read like maps.
struct Entry {
  Entry(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Value second;
};

inline Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

inline Value Value::Map() {
  Value v;
  v.kind = Kind::kMap;
  return v;
}

inline constexpr int kMaxDepth = 200;

// Parses one YAML document into a value. An empty document is null. Merge
// keys ("<<: *base", "<<: [*a, *b]") are resolved as YAML 1.1 defines them:
// the map gains the merged keys it does not give itself, earlier maps of a
// list winning. A key given twice in one map fails the parse. Errors carry
// the line and column (from 1) of the fault.
errors::Result<Value> ParseYAML(std::string_view text);

// Parses a JSON document into a value (numbers without fraction or exponent
// that fit 64 bits become integers).
errors::Result<Value> ParseJSON(std::string_view text);

}  // namespace sarnic
