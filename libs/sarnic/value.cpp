/*
 * Turns YAML and JSON text into the generic Value tree. For YAML, yaml-cpp builds a node graph,
 * which YAMLConverter walks recursively, typing plain scalars through ResolvePlain and resolving
 * merge keys map by map. One node budget is shared by the whole walk, because aliases can make the
 * resulting tree far larger than the text. For JSON, the parsed value is copied kind by kind by
 * FromJSON. Failures, including exceptions thrown while parsing YAML, come back as errors beside
 * an empty Value.
 */
#include "libs/sarnic/value.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_set>

#include "pkg/json/value.h"

namespace sarnic {
namespace {

// Any base other than 8 or 10 is checked as hexadecimal. Empty input is refused, so a lone "-"
// does not pass as a number once its sign is removed.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One side of the point may be empty but not both: "1." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Characters left over, as in "1.5x", mean the scalar is not a number.
  return i == s.size();
}

Value Float(double d) {
  Value v;
  v.kind = Value::Kind::kFloat;
  v.number = d;
  return v;
}

// Resolves an untagged plain scalar by the YAML 1.2 core schema.
Value ResolvePlain(const std::string& s) {
  Value v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Value::Kind::kBool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return v;
  }
  // Only decimal integers and infinities are matched without their sign. The prefixes 0o and 0x
  // are looked for in the whole scalar, so "-0x1F" stays a text.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string_view digits;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && IsDigits(std::string_view(s).substr(2), 8)) {
    base = 8, digits = std::string_view(s).substr(2), neg = false;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
             IsDigits(std::string_view(s).substr(2), 16)) {
    base = 16, digits = std::string_view(s).substr(2), neg = false;
  } else if (IsDigits(body, 10)) {
    // A leading zero does not mean octal here: "012" is 12.
    base = 10, digits = body;
  }
  if (base != 0) {
    // The magnitude is read unsigned because the negative range reaches one further than the
    // positive, to 2^63.
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    bool fits = ec == std::errc() && p == digits.data() + digits.size() &&
                u <= (neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                          : uint64_t(std::numeric_limits<int64_t>::max()));
    if (fits) {
      v.kind = Value::Kind::kInt;
      // Subtracting in unsigned arithmetic avoids signed overflow at the lowest value: for
      // "-9223372036854775808", u is 2^63, 0 - u is again 2^63, and the cast gives INT64_MIN.
      v.integer = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      return v;
    }
    // Too large for 64 bits: an integer all the same, kept as a number so
    // that an integer field reports it as not fitting.
    double d = std::strtod(std::string(digits).c_str(), nullptr);
    // The digits have lost their prefix, so strtod would misread them as decimal; 2^64 is above
    // the int64_t range in any case.
    if (base != 10) d = std::ldexp(1.0, 64);
    return Float(neg ? -d : d);
  }
  // The pattern is checked first because strtod accepts more than the schema does, such as "inf"
  // and "nan" without a point.
  if (IsCoreFloat(s)) return Float(std::strtod(s.c_str(), nullptr));
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Float(neg ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, so "-.nan" stays a text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Float(std::numeric_limits<double>::quiet_NaN());
  return Value::Text(s);
}

// Converts the nodes of one document. The budget only goes down, so a converter serves a single
// parse.
class YAMLConverter {
 public:
  explicit YAMLConverter(size_t budget) : budget_(budget) {}

  // Overwrites `out`. After an error it may hold a partly built list or map, which callers must
  // drop.
  errors::Error Convert(const YAML::Node& node, Value& out, int depth) {
    // The root has depth 0, so depth 200 still converts and 201 fails; this also bounds the
    // recursion itself.
    if (depth > kMaxDepth) return errors::New("yaml: document nested too deeply");
    // Tested before the decrement, since an unsigned zero would wrap to a huge budget. A subtree
    // reached through an alias is paid for again at each use.
    if (budget_ == 0) return errors::New("yaml: document expands to too many nodes");
    --budget_;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = Value();
        return {};
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp gives the tag "?" to plain scalars without a tag and "!" to quoted ones.
        if (tag == "?") {
          out = ResolvePlain(node.Scalar());
        } else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                   tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
          // These tags let the text be resolved but do not force a kind: "!!int '5'" becomes an
          // integer, while "!!int abc" stays a text.
          out = ResolvePlain(node.Scalar());
        } else {
          out = Value::Text(node.Scalar());  // quoted, !!str or an application tag
        }
        return {};
      }
      case YAML::NodeType::Sequence: {
        out = Value();
        out.kind = Value::Kind::kList;
        for (const auto& item : node) {
          Value v;
          if (auto err = Convert(item, v, depth + 1)) return err;
          out.items.push_back(std::move(v));
        }
        return {};
      }
      case YAML::NodeType::Map:
        return ConvertMap(node, out, depth);
    }
    return {};
  }

 private:
  // Keys are texts; a key given twice is an error (it would otherwise be
  // read as one of its values without a word). A merge key "<<" (YAML 1.1)
  // takes a map, or a list of maps of which earlier ones win, whose keys
  // the map lacks.
  errors::Error ConvertMap(const YAML::Node& node, Value& out, int depth) {
    out = Value::Map();
    std::unordered_set<std::string> keys;
    // Held back until the whole map has been read, because the map's own keys win even when they
    // stand after the merge.
    std::optional<Value> merge;
    for (const auto& kv : node) {
      // Entries whose key is a list or a map are left out together with their values. A null key
      // is read as the empty text.
      if (!kv.first.IsScalar() && !kv.first.IsNull()) continue;
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      const bool is_merge = kv.first.IsScalar() && key == "<<" &&
                            (kv.first.Tag() == "?" || kv.first.Tag() == "tag:yaml.org,2002:merge");
      // A merge key is not put into `keys`, so a quoted "<<" may stand beside it as an ordinary
      // key.
      if (is_merge ? merge.has_value() : !keys.insert(key).second) {
        return At(kv.first, fmt::format("key \"{}\" given twice", key));
      }
      Value v;
      // Merges inside the value are resolved by this call, so a merged map already carries the
      // keys it inherited.
      if (auto err = Convert(kv.second, v, depth + 1)) return err;
      if (is_merge) {
        bool maps = v.kind == Value::Kind::kMap;
        if (v.kind == Value::Kind::kList) {
          // True for an empty list as well, so "<<: []" merges nothing and is no error.
          maps = std::all_of(v.items.begin(), v.items.end(),
                             [](const Value& i) { return i.kind == Value::Kind::kMap; });
        }
        if (!maps) return At(kv.second, "a merge takes a map or a list of maps");
        merge = std::move(v);
        continue;
      }
      out.map.emplace_back(std::move(key), std::move(v));
    }
    if (!merge) return {};
    auto add = [&](Value& from) {
      for (auto& e : from.map) {
        // The insertion is also the test: a key given by the map itself or by an earlier merged
        // map is refused. With own keys {db} and merged {addr, db}, only addr is appended, after
        // the own entries.
        if (keys.insert(e.first).second) out.map.push_back(std::move(e));
      }
    };
    if (merge->kind == Value::Kind::kMap) {
      add(*merge);
    } else {
      for (auto& m : merge->items) add(m);
    }
    return {};
  }

  static errors::Error At(const YAML::Node& node, const std::string& what) {
    const YAML::Mark mark = node.Mark();
    // yaml-cpp counts lines and columns from 0.
    return errors::Errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, what);
  }

  size_t budget_;
};

void FromJSON(const sharesrv::json::Value& in, Value& out) {
  using K = sharesrv::json::Value::Kind;
  switch (in.kind) {
    case K::kNull:
      out = Value();
      break;
    case K::kBool:
      out = Value();
      out.kind = Value::Kind::kBool;
      out.boolean = in.boolean;
      break;
    case K::kNumber: {
      int64_t i = 0;
      // Integers are tried first, because a double cannot hold each 64-bit integer exactly.
      if (sharesrv::json::LiteralToInt64(in.text, i)) {
        out = Value();
        out.kind = Value::Kind::kInt;
        out.integer = i;
      } else {
        double d = 0;
        if (!sharesrv::json::LiteralToDouble(in.text, d)) {
          // A literal that does not convert becomes an infinity with its sign, so the entry keeps
          // the number kind.
          d = in.text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity();
        }
        out = Float(d);
      }
      break;
    }
    case K::kString:
      out = Value::Text(in.text);
      break;
    case K::kArray:
      out = Value();
      out.kind = Value::Kind::kList;
      out.items.resize(in.items.size());
      for (size_t i = 0; i < in.items.size(); ++i) FromJSON(in.items[i], out.items[i]);
      break;
    case K::kObject:
      out = Value::Map();
      out.map.reserve(in.members.size());
      for (const auto& m : in.members) {
        // The entry is appended empty and filled in place. The recursion changes only that entry's
        // value, so the reference from back() stays valid.
        out.map.emplace_back(m.key, Value());
        FromJSON(m.value, out.map.back().second);
      }
      break;
  }
}

}  // namespace

std::string_view Value::KindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "flag";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "text";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

// The budget grows with the input: 100 bytes allow 16 * 100 + 1024 = 2624 nodes. The constant part
// leaves room for very short documents.
errors::Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Value out;
    // Aliases let a short document name the same subtree many times; a
    // document may expand to a few nodes per input byte, never more.
    YAMLConverter conv(16 * text.size() + 1024);
    if (auto err = conv.Convert(root, out, 0)) return {Value(), err};
    return {std::move(out), {}};
  } catch (const YAML::Exception& e) {
    // An exception without a position gives a message without line and column.
    if (e.mark.is_null()) return {Value(), errors::Errorf("yaml: {}", e.msg)};
    return {Value(), errors::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1,
                                    e.mark.column + 1, e.msg)};
  } catch (const std::exception& e) {
    return {Value(), errors::Wrap(errors::New(e.what()), "yaml")};
  }
}

errors::Result<Value> ParseJSON(std::string_view text) {
  auto [parsed, err] = sharesrv::json::Parse(text);
  if (err) return {Value(), err};
  Value out;
  FromJSON(parsed, out);
  return {std::move(out), {}};
}

}  // namespace sarnic
