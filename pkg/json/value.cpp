/*
 * Reads JSON text into a tree of Values and converts the pieces a binder needs: number literals,
 * key names and base64 bytes. Parse runs a recursive-descent Parser over the text with one cursor
 * and hands back the tree only when the whole input was accepted. Numbers stay as literals in the
 * tree, so their syntax is checked while parsing and their range only later, when one of the
 * LiteralTo functions is called. Apart from the Parser, which lives for one call, nothing holds
 * state.
 */
#include "pkg/json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "pkg/json/quote.h"

namespace sharesrv::json {
namespace {

// The methods share pos_, the offset of the next unread byte. A Parse method is entered with pos_
// on the first byte of its construct and on success leaves it just past the last one; on failure
// Unexpected reads the byte at pos_ for its message. White space is skipped by the callers, not by
// ParseValue.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  errors::Error Run(Value& out) {
    SkipSpace();
    if (auto err = ParseValue(out, 0)) return err;
    SkipSpace();
    // Catches leftovers such as the s in nulls or the 1 in 01, which the value parsers leave
    // unread.
    if (pos_ != s_.size()) return Unexpected("after top-level value");
    return {};
  }

 private:
  errors::Error Unexpected(std::string_view context) {
    if (pos_ >= s_.size()) return errors::New("json: unexpected end of input");
    char c = s_[pos_];
    std::string shown;
    if (c >= 0x20 && c < 0x7F && c != '\'') {
      shown = std::string("'") + c + "'";
    } else {
      shown = fmt::format("0x{:02x}", static_cast<unsigned char>(c));
    }
    return errors::Errorf("json: invalid character {} {} at offset {}", shown, context, pos_);
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut word such as tru just compares unequal. pos_
    // then stays on the first letter, and that is the one the error names.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  errors::Error ParseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return Unexpected("");
    switch (s_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"':
        out.kind = Value::Kind::kString;
        return ParseString(out.text);
      case 't':
        if (!Literal("true")) return Unexpected("in literal true");
        out.kind = Value::Kind::kBool;
        out.boolean = true;
        return {};
      case 'f':
        if (!Literal("false")) return Unexpected("in literal false");
        out.kind = Value::Kind::kBool;
        out.boolean = false;
        return {};
      case 'n':
        if (!Literal("null")) return Unexpected("in literal null");
        out.kind = Value::Kind::kNull;
        return {};
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return ParseNumber(out);
        return Unexpected("looking for beginning of value");
    }
  }

  errors::Error ParseObject(Value& out, int depth) {
    // Bounds the recursion, and with it the stack used for nested input: 1000 open brackets pass,
    // the 1001st is refused.
    if (depth > kMaxDepth) return errors::New("json: exceeded max depth");
    out.kind = Value::Kind::kObject;
    ++pos_;  // '{'
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      // After a comma a key has to follow, so {"a":1,} fails here at the closing brace.
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return Unexpected("looking for beginning of object key string");
      }
      // m stays valid through the recursion, because nested values grow m.value and not
      // out.members.
      Member& m = out.members.emplace_back();
      if (auto err = ParseString(m.key)) return err;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      if (auto err = ParseValue(m.value, depth)) return err;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  errors::Error ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return errors::New("json: exceeded max depth");
    out.kind = Value::Kind::kArray;
    ++pos_;  // '['
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      // The empty array was dealt with above, so a ] met here follows a comma and is refused by
      // ParseValue.
      if (auto err = ParseValue(out.items.emplace_back(), depth)) return err;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Unexpected("after array element");
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON number grammar only to find where the literal ends; no value is computed, and
  // -12.50e1 is kept character for character.
  errors::Error ParseNumber(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Unexpected("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(s_[pos_])) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Unexpected("after decimal point");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Unexpected("in exponent");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    out.kind = Value::Kind::kNumber;
    out.text.assign(s_.substr(start, pos_ - start));
    return {};
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads \uXXXX at pos_ (after the backslash and 'u'); -1 when malformed.
  int ReadHex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexVal(s_[pos_ + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  errors::Error ParseString(std::string& out) {
    ++pos_;           // opening quote
    std::string raw;  // raw bytes, repaired to UTF-8 at the end
    for (;;) {
      if (pos_ >= s_.size()) return Unexpected("");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c != '\\') {
        raw += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Unexpected("");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          raw += '"';
          break;
        case '\\':
          raw += '\\';
          break;
        case '/':
          raw += '/';
          break;
        case 'b':
          raw += '\b';
          break;
        case 'f':
          raw += '\f';
          break;
        case 'n':
          raw += '\n';
          break;
        case 'r':
          raw += '\r';
          break;
        case 't':
          raw += '\t';
          break;
        case 'u': {
          int r = ReadHex4();
          if (r < 0) return Unexpected("in \\u hexadecimal character escape");
          uint32_t rune = static_cast<uint32_t>(r);
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate counts only when a low one follows.
            size_t save = pos_;
            if (pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              int lo = ReadHex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              } else {
                pos_ = save;
                rune = 0xFFFD;
              }
            } else {
              rune = 0xFFFD;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = 0xFFFD;
          }
          AppendRune(raw, rune);
          break;
        }
        default:
          --pos_;
          return Unexpected("in string escape code");
      }
    }
    // Checked over the whole string, since a raw multi-byte character arrives one byte at a time.
    // AppendRune writes only valid UTF-8, so what needs repair comes from raw input bytes.
    out = json::IsValidUTF8(raw) ? std::move(raw) : json::ValidUTF8(raw);
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Expects a literal the parser accepted; it only looks for the marks of a fraction or exponent, so
// 1.0 and 1e3 do not count as integers.
bool IntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string Value::Describe() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number " + text;
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

errors::Error FieldTypeError(const Value& v, std::string_view field, std::string_view type) {
  return errors::Errorf("json: cannot unmarshal {} into field {} of type {}", v.Describe(), field,
                        type);
}

errors::Error ValueTypeError(const Value& v, std::string_view type) {
  return errors::Errorf("json: cannot unmarshal {} into value of type {}", v.Describe(), type);
}

// The Parser only views data, while the Values own their strings, so the result may outlive the
// text. After an error the half-built tree is dropped and an empty Value returned.
errors::Result<Value> Parse(std::string_view data) {
  Value v;
  Parser p(data);
  if (auto err = p.Run(v)) return {Value{}, err};
  return {std::move(v), {}};
}

bool LiteralToInt64(std::string_view s, int64_t& out) {
  if (!IntegerLiteral(s)) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests matter: ec reports overflow, and a ptr short of the end means that part of the text
  // was not a number.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool LiteralToUint64(std::string_view s, uint64_t& out) {
  if (!IntegerLiteral(s)) return false;
  // from_chars takes no minus sign for an unsigned type, so -1 fails here, and so does -0.
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool LiteralToDouble(std::string_view s, double& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  if (res.ptr != s.data() + s.size()) return false;
  // from_chars also accepts inf and nan, which must not pass as JSON numbers.
  if (res.ec == std::errc()) return std::isfinite(out);
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow fails, an underflow reads as zero. Tell them
  // apart by the decimal exponent of the first significant digit.
  std::string_view mant = s;
  long exp = 0;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    mant = s.substr(0, e);
    std::string_view es = s.substr(e + 1);
    // from_chars refuses a leading plus sign, which JSON allows in exponents.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto r = std::from_chars(es.data(), es.data() + es.size(), exp);
    // An exponent too big even for long is replaced by a large one of the same sign, as only the
    // sign of the sum below counts.
    if (r.ec != std::errc()) exp = es.starts_with('-') ? -100000 : 100000;
  }
  if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
  auto dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  // mag is the power of ten of the first significant digit: 2 for 123.4, -4 for 0.000123. With
  // e500 the first gives 502, an overflow; with e-400 the second gives -404, an underflow. The
  // sign is enough, because the value is already known to lie outside the range of double.
  long mag;
  auto nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    mag = static_cast<long>(ip.size() - nz) - 1;
  } else {
    std::string_view fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
    auto fnz = fp.find_first_not_of('0');
    mag = fnz == std::string_view::npos ? -100000 : -static_cast<long>(fnz) - 1;
  }
  if (exp + mag < 0) {
    out = s.starts_with('-') ? -0.0 : 0.0;
    return true;
  }
  return false;
}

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

// Two passes, so that an exact match late in the list wins over an earlier one that differs in
// case: with Mch_Id before mch_id, the key mch_id gives 1.
int MatchKey(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldASCII(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

void AppendBase64(std::string& out, std::string_view in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Through uint8_t because char may be signed, and sign extension would spill into the upper
    // bits.
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Example: ab gives 0x616200, whose top three groups of six bits, 24, 22 and 8, are Y, W and
    // I; one = fills the group.
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
}

// Works in groups of four after dropping line breaks. out is set only on success, and empty text
// decodes to no bytes.
bool DecodeBase64(std::string_view text, std::string& out) {
  // Line breaks may be folded into long values; nothing else is skipped.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return false;
  std::string res;
  res.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || k < 2) return false;
        // Zero bits stand in for the padding; pad then decides how many of the three bytes are
        // real.
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = B64Val(c);
        if (v[k] < 0) return false;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    res += static_cast<char>(n >> 16);
    if (pad < 2) res += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) res += static_cast<char>(n & 0xFF);
  }
  out = std::move(res);
  return true;
}

}  // namespace sharesrv::json
