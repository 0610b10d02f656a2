/*
 * Binds a parsed JSON tree onto a protobuf message through descriptors and reflection. Unmarshal
 * parses the whole text first and then hands the root object to a Binder, which resolves each key
 * to a field and passes the value on to map, list or single-value handling, recursing for nested
 * messages. Scalars from all three routes meet in one function that checks kind and range before
 * it writes. A bad value does not stop the walk: the error goes into a slot shared by the whole
 * recursion, which keeps the earliest one, and the next key is bound. A failed call can therefore
 * leave the message partly updated.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "pkg/json/value.h"
#include "pkg/pbjson/json.h"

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

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Messages and enums give their own short name. Other types give the proto keyword, so a sint32
// field reads "sint32" in an error although it is handled as an int32 in C++.
std::string ScalarTypeName(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return f->message_type()->name();
    case FieldDescriptor::TYPE_ENUM:
      return f->enum_type()->name();
    default:
      return f->type_name();
  }
}

// The map test must come first: protobuf stores a map as a repeated field of entry messages, so
// is_repeated() holds for it too, and the error would otherwise name the entry type in place of
// "map<key, value>".
std::string TypeName(const FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + ScalarTypeName(f->message_type()->map_key()) + ", " +
           ScalarTypeName(f->message_type()->map_value()) + ">";
  }
  if (f->is_repeated()) return "repeated " + ScalarTypeName(f);
  return ScalarTypeName(f);
}

// Largest double that still rounds to a finite float.
constexpr double kFloatLimit = double(FLT_MAX) + 0x1p103;

// Walks one JSON tree; Unmarshal makes a fresh instance per call, so an error from one binding
// cannot leak into the next.
class Binder {
 public:
  // Empty means that nothing has failed so far; Unmarshal returns it as the result.
  errors::Error first;

  // Members are taken in document order, so when two keys resolve to the same scalar field the
  // later one overwrites the earlier. `path` starts as the message's short name and grows by one
  // field name per level, as in "ArgReport.vipvalue".
  void Object(const Value& obj, Message& msg, const std::string& path) {
    const Descriptor* d = msg.GetDescriptor();
    for (const Member& m : obj.members) {
      const FieldDescriptor* f = Lookup(d, m.key);
      // Null is dropped before the dispatch, so Map, List and Single are never called with a null;
      // nulls inside a list or map are handled there.
      if (f == nullptr || m.value.IsNull()) continue;
      std::string field_path = path + "." + f->name();
      // A map field is also repeated, so it has to be caught before the list branch.
      if (f->is_map()) {
        Map(m.value, msg, f, field_path);
      } else if (f->is_repeated()) {
        List(m.value, msg, f, field_path);
      } else {
        Single(m.value, msg, f, field_path);
      }
    }
  }

 private:
  // The exact name is looked up in the descriptor; the case-folded scan runs after a miss and
  // takes the first match in declaration order. Folding changes letters and nothing else, so
  // "MCH_ID" finds mch_id but "mchId" does not.
  static const FieldDescriptor* Lookup(const Descriptor* d, std::string_view key) {
    if (const FieldDescriptor* f = d->FindFieldByName(std::string(key))) return f;
    for (int i = 0; i < d->field_count(); ++i) {
      if (EqualFoldASCII(d->field(i)->name(), key)) return d->field(i);
    }
    return nullptr;
  }

  // Later errors are dropped, which is why callers can go on binding after a failure without
  // losing the first message.
  void TypeError(const Value& v, const FieldDescriptor* f, const std::string& path,
                 const std::string& type) {
    if (first) return;
    first = json::FieldTypeError(v, path, type);
  }

  void Single(const Value& v, Message& msg, const FieldDescriptor* f, const std::string& path) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The kind is checked before MutableMessage, because that call creates an absent submessage
      // and a rejected value must not make the field present.
      if (v.kind != Value::Kind::kObject) return TypeError(v, f, path, TypeName(f));
      // An existing submessage is returned as it is, so the object merges into it; {} alone makes
      // an absent one present but empty.
      Object(v, *msg.GetReflection()->MutableMessage(&msg, f), path);
      return;
    }
    Scalar(v, msg, f, false, path, TypeName(f));
  }

  // An array replaces the list; a null element stands for the zero value.
  void List(const Value& v, Message& msg, const FieldDescriptor* f, const std::string& path) {
    // Checked before the clear below, so a value that is not an array leaves the old list intact.
    if (v.kind != Value::Kind::kArray) return TypeError(v, f, path, TypeName(f));
    const Reflection* r = msg.GetReflection();
    r->ClearField(&msg, f);
    for (const Value& item : v.items) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // The element is appended before its value is examined, so a null or wrongly typed item
        // still takes its place as an empty message and later items keep their index.
        Message* elem = r->AddMessage(&msg, f);
        if (item.IsNull()) continue;
        if (item.kind != Value::Kind::kObject) {
          TypeError(item, f, path, ScalarTypeName(f));
          continue;
        }
        // The path carries no element index: an error in any item of r_inner reads as r_inner.n.
        Object(item, *elem, path);
        continue;
      }
      // A null skips Scalar and so records no error. A failed Scalar has appended nothing, so one
      // zero fills the gap: [1,"2"] on an int64 list ends as 1, 0 with an error for the string.
      if (item.IsNull() || !Scalar(item, msg, f, true, path, ScalarTypeName(f))) {
        AddZero(msg, f);
      }
    }
  }

  // An object adds entries to the map; a key already present gets the new
  // value in place of the old one. The entries are indexed by key once, so
  // binding n keys costs O(n), not a walk over the entries per key.
  void Map(const Value& v, Message& msg, const FieldDescriptor* f, const std::string& path) {
    if (v.kind != Value::Kind::kObject) return TypeError(v, f, path, TypeName(f));
    const Reflection* r = msg.GetReflection();
    const FieldDescriptor* key_f = f->message_type()->map_key();
    const FieldDescriptor* val_f = f->message_type()->map_value();
    // Holding raw entry pointers while AddMessage grows the field works because protobuf's
    // repeated message fields keep pointers to their elements, which do not move when the list
    // grows.
    std::unordered_map<std::string, Message*> entries;
    const int n = r->FieldSize(msg, f);
    // Enough room for the old entries plus one new entry per JSON member, so the index does not
    // rehash while it fills.
    entries.reserve(static_cast<size_t>(n) + v.members.size());
    for (int i = 0; i < n; ++i) {
      Message* e = r->MutableRepeatedMessage(&msg, f, i);
      entries.emplace(EntryKey(*e, key_f), e);  // the first of repeated keys wins
    }
    for (const Member& m : v.members) {
      // The key as a value of the key's type.
      Value key;
      if (key_f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        key.kind = Value::Kind::kString;
        key.text = m.key;
      } else if (key_f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
        // Only the two exact lower-case words are accepted as bool keys; "yes" or "True" is a type
        // error.
        if (m.key != "true" && m.key != "false") {
          // A member key is plain text and not a Value, so a string value is made up for the error
          // to describe.
          Value shown;
          shown.kind = Value::Kind::kString;
          TypeError(shown, f, path, TypeName(f));
          continue;
        }
        key.kind = Value::Kind::kBool;
        key.boolean = m.key == "true";
      } else {
        // The text is not checked here. One that is no number, such as "x", matches no entry below
        // and is then refused by Scalar.
        key.kind = Value::Kind::kNumber;
        key.text = m.key;
      }
      Message* entry = nullptr;
      // Searching by canonical text lets different spellings of a number meet: for an integer key
      // "-0" reads as 0 and finds the entry "0".
      if (auto it = entries.find(CanonicalKey(key, key_f)); it != entries.end()) entry = it->second;
      if (entry == nullptr) {
        // Scalar needs a message to write the key into, so the entry is added first and taken off
        // again if the key does not fit. For an int32 key "2147483648" reads as a 64-bit number,
        // finds no entry, fails the range check and is removed. RemoveLast hits the right entry
        // because nothing is appended in between.
        entry = r->AddMessage(&msg, f);
        if (!Scalar(key, *entry, key_f, false, path, TypeName(f))) {
          r->RemoveLast(&msg, f);
          continue;
        }
        // Indexed at once, so a key repeated within the same object finds this entry instead of
        // adding a duplicate.
        entries.emplace(EntryKey(*entry, key_f), entry);
      } else {
        // Clearing first makes a message value start empty, unlike a plain message field, which
        // merges.
        entry->GetReflection()->ClearField(entry, val_f);
      }
      // The entry stays with the zero value, so {"nul":null} still adds the key.
      if (m.value.IsNull()) continue;
      if (val_f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (m.value.kind != Value::Kind::kObject) {
          TypeError(m.value, f, path, ScalarTypeName(val_f));
          continue;
        }
        Object(m.value, *entry->GetReflection()->MutableMessage(entry, val_f), path);
      } else {
        Scalar(m.value, *entry, val_f, false, path, ScalarTypeName(val_f));
      }
    }
  }

  // The key of a map entry as text: the text itself, "true"/"false", or the
  // number in decimal.
  static std::string EntryKey(const Message& e, const FieldDescriptor* key_f) {
    const Reflection* er = e.GetReflection();
    switch (key_f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return er->GetString(e, key_f);
      case FieldDescriptor::CPPTYPE_BOOL:
        return er->GetBool(e, key_f) ? "true" : "false";
      case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(er->GetInt32(e, key_f));
      case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(er->GetInt64(e, key_f));
      case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(er->GetUInt32(e, key_f));
      case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(er->GetUInt64(e, key_f));
      default:
        return {};
    }
  }

  // The same text for a JSON key (as a value of the key's type); a number
  // that does not read gets a form no entry has, and fails when bound.
  static std::string CanonicalKey(const Value& key, const FieldDescriptor* key_f) {
    switch (key_f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return key.text;
      case FieldDescriptor::CPPTYPE_BOOL:
        return key.boolean ? "true" : "false";
      case FieldDescriptor::CPPTYPE_INT32:
      // 32-bit keys are read as 64-bit here; one out of range just matches no entry and is
      // rejected later by Scalar.
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t k;
        return LiteralToInt64(key.text, k) ? std::to_string(k) : std::string("?");
      }
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t k;
        return LiteralToUint64(key.text, k) ? std::to_string(k) : std::string("?");
      }
      default:
        return "?";
    }
  }

  // Appends the zero value of the field's type, so that a list keeps one element per array item.
  static void AddZero(Message& msg, const FieldDescriptor* f) {
    const Reflection* r = msg.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(&msg, f, false);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(&msg, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(&msg, f, {});
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        r->AddMessage(&msg, f);
        break;
    }
  }

  // Sets (or with `add`, appends) one scalar; false when the value does not
  // fit the field, after recording the error.
  bool Scalar(const Value& v, Message& msg, const FieldDescriptor* f, bool add,
              const std::string& path, const std::string& type) {
    const Reflection* r = msg.GetReflection();
    // Each case below validates fully before calling Set or Add, so a failure leaves the field as
    // it was.
    auto fail = [&] {
      TypeError(v, f, path, type);
      return false;
    };
    const bool number = v.kind == Value::Kind::kNumber;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      // Enums share the int32 route, so they bind by number; a name such as "BLUE" is a string and
      // fails.
      case FieldDescriptor::CPPTYPE_ENUM: {
        int64_t n;
        // The range is tested in 64 bits, before the cast: 2147483648 would otherwise turn into
        // -2147483648.
        if (!number || !LiteralToInt64(v.text, n) || n < std::numeric_limits<int32_t>::min() ||
            n > std::numeric_limits<int32_t>::max()) {
          return fail();
        }
        auto n32 = static_cast<int32_t>(n);
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
          add ? r->AddEnumValue(&msg, f, n32) : r->SetEnumValue(&msg, f, n32);
        } else {
          add ? r->AddInt32(&msg, f, n32) : r->SetInt32(&msg, f, n32);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t n;
        if (!number || !LiteralToInt64(v.text, n)) return fail();
        add ? r->AddInt64(&msg, f, n) : r->SetInt64(&msg, f, n);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint64_t n;
        // Negative literals are refused by LiteralToUint64; the comparison catches those above
        // 4294967295.
        if (!number || !LiteralToUint64(v.text, n) || n > std::numeric_limits<uint32_t>::max()) {
          return fail();
        }
        add ? r->AddUInt32(&msg, f, static_cast<uint32_t>(n))
            : r->SetUInt32(&msg, f, static_cast<uint32_t>(n));
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t n;
        if (!number || !LiteralToUint64(v.text, n)) return fail();
        add ? r->AddUInt64(&msg, f, n) : r->SetUInt64(&msg, f, n);
        return true;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double d;
        if (!number || !LiteralToDouble(v.text, d)) return fail();
        add ? r->AddDouble(&msg, f, d) : r->SetDouble(&msg, f, d);
        return true;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        double d;
        // FLT_MAX is (2^24 - 1) * 2^104 and its spacing is 2^104, so half a step more, 2^103, is
        // where rounding reaches infinity. The tie itself goes that way too, hence >= and not >.
        // 3.4e38 passes, 3.5e38 fails.
        if (!number || !LiteralToDouble(v.text, d) || std::fabs(d) >= kFloatLimit) return fail();
        // Between FLT_MAX and the limit the value rounds down to FLT_MAX.
        float x = std::fabs(d) > FLT_MAX
                      ? std::copysign(FLT_MAX, static_cast<float>(d > 0 ? 1 : -1))
                      : static_cast<float>(d);
        add ? r->AddFloat(&msg, f, x) : r->SetFloat(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (v.kind != Value::Kind::kBool) return fail();
        add ? r->AddBool(&msg, f, v.boolean) : r->SetBool(&msg, f, v.boolean);
        return true;
      case FieldDescriptor::CPPTYPE_STRING: {
        if (v.kind != Value::Kind::kString) return fail();
        std::string s;
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          if (!DecodeBase64(v.text, s)) {
            // This error bypasses TypeError, so it has to guard `first` itself.
            if (!first) first = errors::Errorf("json: illegal base64 data in field {}", path);
            return false;
          }
        } else {
          s = v.text;
        }
        add ? r->AddString(&msg, f, std::move(s)) : r->SetString(&msg, f, std::move(s));
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return fail();
    }
    return fail();
  }
};

}  // namespace

// Parsing finishes before the message is touched, so malformed text changes nothing. A root null
// is a success without effect.
errors::Error Unmarshal(std::string_view data, Message& msg) {
  auto [root, err] = Parse(data);
  if (err) return err;
  if (root.IsNull()) return {};
  if (root.kind != Value::Kind::kObject) {
    // With no field to name, the error gives the message's full name, while field paths start from
    // the short one.
    return json::ValueTypeError(root, msg.GetDescriptor()->full_name());
  }
  Binder b;
  b.Object(root, msg, msg.GetDescriptor()->name());
  return b.first;
}

}  // namespace sharesrv::pbjson
