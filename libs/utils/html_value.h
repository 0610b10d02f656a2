#pragma once
// The values the HTML escapers take: plain texts, texts typed for one
// context of a page (their producer vouches that they are safe there),
// numbers, booleans, null, references, lists, maps, and objects that give a
// text, an error text or a JSON form of their own.
//
//   using namespace libs::utils;
//   htmlEscaper({Value("a<b")});           // "a&lt;b"
//   htmlEscaper({Value(HTML{"<b>x</b>"})}); // unchanged

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/errors/error.h"
#include "libs/utils/html_context.h"

namespace libs::utils {

// Typed texts, one per context.
struct CSS {
  std::string text;
};
struct HTML {
  std::string text;
};
struct HTMLAttr {
  std::string text;
};
struct JS {
  std::string text;
};
struct JSStr {
  std::string text;
};
struct URL {
  std::string text;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;  // printed and encoded in key order
// A reference to another value; a null reference is allowed.
using Ref = std::shared_ptr<const Value>;

// An object with behaviour of its own. Each hook is optional: `text` gives
// its own text, `error` marks it as an error with that text, `json` gives its
// own JSON form (or an error); `plain` is what it holds otherwise, used where
// no hook applies (printing and JSON encoding of an object without them).
struct Object {
  std::function<std::string()> text;
  std::function<std::string()> error;
  std::function<errors::Result<std::string>()> json;
  std::shared_ptr<const Value> plain;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, CSS,
                               HTML, HTMLAttr, JS, JSStr, URL, Ref, List, Map, Object>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(CSS v) : v_(std::move(v)) {}
  Value(HTML v) : v_(std::move(v)) {}
  Value(HTMLAttr v) : v_(std::move(v)) {}
  Value(JS v) : v_(std::move(v)) {}
  Value(JSStr v) : v_(std::move(v)) {}
  Value(URL v) : v_(std::move(v)) {}
  Value(Ref v) : v_(std::move(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Map v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // Texts, typed or not.
  bool IsText() const;

 private:
  Storage v_;
};

// A reference to a copy of the value.
Ref MakeRef(Value v);

// References followed to a value that is not one, or to a null reference.
const Value& indirect(const Value& v);
// References followed until the value gives an error text or a text of its
// own, or to a null reference.
const Value& indirectToStringerOrError(const Value& v);
// References followed until the value has a JSON form of its own, or to a
// null reference.
const Value& indirectToJSONMarshaler(const Value& v);

// The default text of values: each in its plain form, with a blank between
// two neighbours of which neither is a text.
std::string Sprint(const std::vector<Value>& args);

// The values as one text and its content type: one text value keeps its
// type; anything else prints as plain text.
struct Stringified {
  std::string text;
  ContentType type = contentTypePlain;
};
Stringified stringify(const std::vector<Value>& args);

// The JSON form in the standard-compatible style (<, > and & escaped, map
// keys in order, invalid UTF-8 replaced); NaN and infinities are errors.
errors::Result<std::string> MarshalJSON(const Value& v);

}  // namespace libs::utils
