#include "api/json_bind.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "pkg/json/quote.h"

namespace sharesrv::api {
namespace {

using njson = nlohmann::json;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of four hex digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHigh(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The parser rejects \u escapes of unpaired surrogates; clients send them
// (cut emoji), so they become \ufffd like invalid UTF-8 does. Escapes only
// stand inside strings in valid JSON, and a backslash anywhere else is a
// syntax error whatever follows it, so no string tracking is needed.
// Returns whether `out` holds a repaired copy.
bool RepairSurrogates(std::string_view in, std::string& out) {
  bool changed = false;
  size_t copied = 0;
  for (size_t i = 0; i + 1 < in.size();) {
    if (in[i] != '\\') {
      ++i;
      continue;
    }
    if (in[i + 1] != 'u') {
      i += 2;  // a two-character escape, \\ included
      continue;
    }
    int u = Hex4(in, i + 2);
    if (u < 0) {
      i += 2;
      continue;
    }
    if (IsHigh(u) && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
        IsLow(Hex4(in, i + 8))) {
      i += 12;  // a proper pair
      continue;
    }
    if (IsHigh(u) || IsLow(u)) {
      if (!changed) out.reserve(in.size());
      changed = true;
      out.append(in.substr(copied, i - copied));
      out += "\\ufffd";
      copied = i + 6;
    }
    i += 6;
  }
  if (changed) out.append(in.substr(copied));
  return changed;
}

std::string_view TypeName(const BindTarget& t) {
  switch (t.member.index()) {
    case 0:
      return "string";
    case 1:
      return "int32";
    default:
      return "int64";
  }
}

// Reads the SAX events of one JSON value. Assignments are staged and applied
// only once the whole text has parsed, so malformed JSON changes nothing.
class Binder final : public njson::json_sax_t {
 public:
  explicit Binder(std::span<const BindTarget> targets) : targets_(targets) {}

  bool null() override { return true; }  // leaves the member as it was
  bool boolean(bool) override { return Mismatch("bool"); }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch("number " + std::to_string(v));
    }
    return Integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    return Mismatch("number " + raw);
  }
  bool string(string_t& v) override {
    if (depth_ == 0) return Mismatch("string");
    const BindTarget* t = Member();
    if (t == nullptr) return true;
    if (t->member.index() != 0) return Mismatch("string");
    staged_.push_back({t, std::move(v), 0});
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_object_ = true;
    } else {
      Mismatch("object");
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && top_object_) target_ = Find(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Mismatch("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax_ = errors::Errorf("invalid JSON: {}", ex.what());
    return false;
  }

  // Applies the staged values unless the text did not parse.
  errors::Error Finish() {
    if (syntax_) return syntax_;
    for (auto& s : staged_) {
      std::visit(
          [&](auto* m) {
            using M = std::remove_pointer_t<decltype(m)>;
            if constexpr (std::is_same_v<M, std::string>) {
              *m = std::move(s.text);
            } else {
              *m = static_cast<M>(s.number);
            }
          },
          s.target->member);
    }
    return first_;
  }

 private:
  // The member the value now being read goes to; null when it is not read
  // (unknown key, or inside a nested value).
  const BindTarget* Member() const { return depth_ == 1 && top_object_ ? target_ : nullptr; }

  const BindTarget* Find(std::string_view k) const {
    for (const auto& t : targets_) {
      if (t.key == k) return &t;
    }
    for (const auto& t : targets_) {
      if (EqualFoldASCII(t.key, k)) return &t;
    }
    return nullptr;
  }

  // Records a value of the wrong kind for the member (or for the whole
  // record at the top level); reading goes on.
  bool Mismatch(const std::string& what) {
    if (first_) return true;
    if (depth_ == 0) {
      first_ = errors::Errorf("cannot unmarshal {} into a record", what);
    } else if (const BindTarget* t = Member()) {
      first_ = errors::Errorf("cannot unmarshal {} into field {} of type {}", what, t->key,
                              TypeName(*t));
    }
    return true;
  }

  bool Integer(int64_t v) {
    if (depth_ == 0) return Mismatch("number");
    const BindTarget* t = Member();
    if (t == nullptr) return true;
    switch (t->member.index()) {
      case 0:
        return Mismatch("number");
      case 1:
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
          return Mismatch("number " + std::to_string(v));
        }
        break;
      default:
        break;
    }
    staged_.push_back({t, {}, v});
    return true;
  }

  struct Staged {
    const BindTarget* target;
    std::string text;
    int64_t number = 0;
  };

  std::span<const BindTarget> targets_;
  int depth_ = 0;
  bool top_object_ = false;
  const BindTarget* target_ = nullptr;
  std::vector<Staged> staged_;
  errors::Error first_;
  errors::Error syntax_;
};

}  // namespace

errors::Error BindObject(std::string_view body, std::span<const BindTarget> targets) {
  std::string utf8;
  std::string_view text = body;
  if (!json::IsValidUTF8(text)) {
    utf8 = json::ValidUTF8(text);
    text = utf8;
  }
  std::string repaired;
  if (RepairSurrogates(text, repaired)) text = repaired;
  try {
    Binder b(targets);
    njson::sax_parse(text.begin(), text.end(), &b);
    return b.Finish();
  } catch (const std::exception& e) {
    return errors::Errorf("invalid JSON: {}", e.what());
  }
}

}  // namespace sharesrv::api
