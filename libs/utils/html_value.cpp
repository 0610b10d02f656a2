/*
 * Turns a Value into plain text or JSON by visiting its variant and appending to one output
 * string. AppendPlain and AppendJSON are the two recursive walks over references, lists, maps and
 * objects; Sprint and MarshalJSON are their entry points. stringify sits above Sprint and decides
 * whether a typed text keeps its content type or everything is flattened to plain text. The plain
 * walk cannot report an error, whereas the JSON walk stops at the first one.
 */
#include "libs/utils/html_value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "pkg/json/quote.h"
#include "pkg/json/value.h"
#include "pkg/log/verbs.h"

namespace libs::utils {
namespace {

// Inherits from the given lambdas and merges their call operators into one overload set, from
// which std::visit picks by the stored type. A const auto& lambda takes whatever no exact overload
// matches.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

// Looks at the value itself: a reference to a text does not count as a text, so callers that care
// must follow references first.
bool IsTextValue(const Value& v) {
  return std::visit(
      Overload{[](const std::string&) { return true; }, [](const CSS&) { return true; },
               [](const HTML&) { return true; }, [](const HTMLAttr&) { return true; },
               [](const JS&) { return true; }, [](const JSStr&) { return true; },
               [](const URL&) { return true; }, [](const auto&) { return false; }},
      v.storage());
}

void AppendPlain(std::string& out, const Value& v);

// The choice depends on which hook is set, not on what it returns: an error hook giving an empty
// text prints nothing and does not fall back to text.
void AppendObject(std::string& out, const Object& o) {
  // An error's text comes before a text of its own.
  if (o.error) {
    out += o.error();
  } else if (o.text) {
    out += o.text();
  } else if (o.plain) {
    AppendPlain(out, *o.plain);
  } else {
    out += "{}";
  }
}

void AppendPlain(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](const std::monostate&) { out += "<nil>"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t n) { out += fmt::format("{}", n); },
                 [&](uint64_t n) { out += fmt::format("{}", n); },
                 [&](double d) { sharesrv::log::AppendFloatV(out, d); },
                 [&](const std::string& s) { out += s; },
                 [&](const CSS& t) { out += t.text; },
                 [&](const HTML& t) { out += t.text; },
                 [&](const HTMLAttr& t) { out += t.text; },
                 [&](const JS& t) { out += t.text; },
                 [&](const JSStr& t) { out += t.text; },
                 [&](const URL& t) { out += t.text; },
                 [&](const Ref& r) {
                   if (r == nullptr) {
                     out += "<nil>";
                   } else {
                     AppendPlain(out, *r);
                   }
                 },
                 [&](const List& l) {
                   out += '[';
                   // Elements are parted by a blank even when they are texts, unlike the arguments
                   // of Sprint: a list of a and b prints as [a b].
                   for (size_t i = 0; i < l.size(); i++) {
                     if (i > 0) out += ' ';
                     AppendPlain(out, l[i]);
                   }
                   out += ']';
                 },
                 [&](const Map& m) {
                   out += "map[";
                   bool first = true;
                   // Map iterates in key order, so equal maps print alike, for example map[a:1
                   // b:2].
                   for (const auto& [k, val] : m) {
                     if (!first) out += ' ';
                     first = false;
                     out += k;
                     out += ':';
                     AppendPlain(out, val);
                   }
                   out += ']';
                 },
                 [&](const Object& o) { AppendObject(out, o); },
             },
             v.storage());
}

// Shortest form of a double as the standard JSON writer prints it: plain
// decimals from 1e-6 up to 1e21, else exponent form without a leading zero
// in a negative exponent.
errors::Error AppendJSONNumber(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so they must be refused before anything is written.
  if (std::isnan(d) || std::isinf(d)) {
    return errors::New(fmt::format("json: unsupported value: {}", sharesrv::log::V(d)));
  }
  // Fixed form is used just for zero and from 1e-6 up to 1e21, so the shortest digits, sign and
  // zeros take about 25 characters at most and the buffer suffices.
  char buf[64];
  double a = std::fabs(d);
  // Zero is tested apart because it lies below 1e-6 and would otherwise come out in exponent form.
  auto format =
      a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  std::string s(buf, end);
  size_t n = s.size();
  // std::to_chars writes at least two exponent digits: 1e-07 becomes 1e-7 here, while 1e-10 has no
  // leading zero and stays.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
  return {};
}

// Removes white space outside strings and escapes <, > and & like the writer.
std::string CompactJSON(std::string_view raw) {
  // Expects text that has already parsed as JSON; the scan tracks only whether it is inside a
  // string and whether the last character was an escaping backslash.
  std::string out;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      if (c == '<' || c == '>' || c == '&') {
        out += fmt::format("\\u00{:02x}", static_cast<unsigned>(c));
        continue;
      }
      // U+2028 and U+2029 are three bytes that differ in the last. Adding 2 here and 1 in the loop
      // header passes the whole character.
      if (raw.substr(i).starts_with("\xE2\x80\xA8") || raw.substr(i).starts_with("\xE2\x80\xA9")) {
        out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

errors::Error AppendJSON(std::string& out, const Value& v, int depth);

// The text and error hooks play no part in JSON: an object that has only those is written as {}.
errors::Error AppendJSONObject(std::string& out, const Object& o, int depth) {
  if (o.json) {
    auto [raw, err] = o.json();
    if (err) return errors::Wrap(err, "json: error calling MarshalJSON");
    // The parsed value is used only as a check. The hook's own text is what gets written, so its
    // number spelling and key order survive.
    if (auto [parsed, perr] = sharesrv::json::Parse(raw); perr) {
      return errors::Wrap(perr, "json: error calling MarshalJSON");
    }
    out += CompactJSON(raw);
    return {};
  }
  if (o.plain) return AppendJSON(out, *o.plain, depth + 1);
  out += "{}";
  return {};
}

errors::Error AppendJSON(std::string& out, const Value& v, int depth) {
  // The outermost value has depth 0, and each reference, list, map or plain step adds one. Depth
  // kMaxDepth itself is still accepted.
  if (depth > sharesrv::json::kMaxDepth) return errors::New("json: value nested too deeply");
  auto quote = [&](std::string_view s) { sharesrv::json::AppendQuoted(out, s, true); };
  // std::visit needs the same return type from every lambda, so each spells out errors::Error; a
  // bare {} could not be deduced.
  return std::visit(
      Overload{
          [&](const std::monostate&) -> errors::Error {
            out += "null";
            return {};
          },
          [&](bool b) -> errors::Error {
            out += b ? "true" : "false";
            return {};
          },
          [&](int64_t n) -> errors::Error {
            out += fmt::format("{}", n);
            return {};
          },
          [&](uint64_t n) -> errors::Error {
            out += fmt::format("{}", n);
            return {};
          },
          [&](double d) -> errors::Error { return AppendJSONNumber(out, d); },
          [&](const std::string& s) -> errors::Error {
            quote(s);
            return {};
          },
          [&](const CSS& t) -> errors::Error {
            // Typed texts become ordinary JSON strings, and their type leaves no trace in the
            // output.
            quote(t.text);
            return {};
          },
          [&](const HTML& t) -> errors::Error {
            quote(t.text);
            return {};
          },
          [&](const HTMLAttr& t) -> errors::Error {
            quote(t.text);
            return {};
          },
          [&](const JS& t) -> errors::Error {
            quote(t.text);
            return {};
          },
          [&](const JSStr& t) -> errors::Error {
            quote(t.text);
            return {};
          },
          [&](const URL& t) -> errors::Error {
            quote(t.text);
            return {};
          },
          [&](const Ref& r) -> errors::Error {
            if (r == nullptr) {
              out += "null";
              return {};
            }
            return AppendJSON(out, *r, depth + 1);
          },
          [&](const List& l) -> errors::Error {
            out += '[';
            for (size_t i = 0; i < l.size(); i++) {
              if (i > 0) out += ',';
              // Returning here leaves an unclosed list in out; MarshalJSON discards the partial
              // text.
              if (auto err = AppendJSON(out, l[i], depth + 1)) return err;
            }
            out += ']';
            return {};
          },
          [&](const Map& m) -> errors::Error {
            out += '{';
            bool first = true;
            for (const auto& [k, val] : m) {
              if (!first) out += ',';
              first = false;
              quote(k);
              out += ':';
              if (auto err = AppendJSON(out, val, depth + 1)) return err;
            }
            out += '}';
            return {};
          },
          [&](const Object& o) -> errors::Error { return AppendJSONObject(out, o, depth); },
      },
      v.storage());
}

}  // namespace

bool Value::IsText() const {
  return IsTextValue(*this);
}

Ref MakeRef(Value v) {
  return std::make_shared<const Value>(std::move(v));
}

// Returns a reference into the chain and copies nothing, so v must outlive the result. For a null
// reference the result is the Value holding it, which still prints as <nil>.
const Value& indirect(const Value& v) {
  const Value* cur = &v;
  while (const Ref* r = cur->get<Ref>()) {
    if (*r == nullptr) return *cur;
    cur = r->get();
  }
  return *cur;
}

// References are plain pointers to values; objects with a text, an error text
// or a JSON form of their own are values themselves, so every kind of
// following stops at the same place.
const Value& indirectToStringerOrError(const Value& v) {
  return indirect(v);
}

const Value& indirectToJSONMarshaler(const Value& v) {
  return indirect(v);
}

std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    // One text neighbour is enough to drop the blank: 1, 2 gives "1 2", but 1, a, 2 gives "1a2".
    if (i > 0 && !args[i - 1].IsText() && !args[i].IsText()) out += ' ';
    AppendPlain(out, args[i]);
  }
  return out;
}

// A content type survives only for a single argument. Two HTML texts are joined as plain text, and
// no arguments give an empty plain text.
Stringified stringify(const std::vector<Value>& args) {
  if (args.size() == 1) {
    const Value& v = indirect(args[0]);
    auto typed = std::visit(Overload{[](const std::string& s) {
                                       return Stringified{s, contentTypePlain};
                                     },
                                     [](const CSS& t) {
                                       return Stringified{t.text, contentTypeCSS};
                                     },
                                     [](const HTML& t) {
                                       return Stringified{t.text, contentTypeHTML};
                                     },
                                     [](const HTMLAttr& t) {
                                       return Stringified{t.text, contentTypeHTMLAttr};
                                     },
                                     [](const JS& t) {
                                       return Stringified{t.text, contentTypeJS};
                                     },
                                     [](const JSStr& t) {
                                       return Stringified{t.text, contentTypeJSStr};
                                     },
                                     [](const URL& t) {
                                       return Stringified{t.text, contentTypeURL};
                                     },
                                     [](const auto&) {
                                       // contentTypeUnsafe serves as a local mark for a value that
                                       // is not a text; it is not returned but sends the value on
                                       // to the plain printing below.
                                       return Stringified{std::string(), contentTypeUnsafe};
                                     }},
                            v.storage());
    if (typed.type != contentTypeUnsafe) return typed;
  }
  std::vector<Value> plain;
  plain.reserve(args.size());
  // References are resolved before Sprint because IsText is false for a reference: two references
  // to a and b give "ab", where unresolved ones would give "a b".
  for (const auto& a : args) plain.push_back(indirectToStringerOrError(a));
  return Stringified{Sprint(plain), contentTypePlain};
}

errors::Result<std::string> MarshalJSON(const Value& v) {
  std::string out;
  // On failure the result carries an empty string, so a caller does not see the part already
  // written.
  if (auto err = AppendJSON(out, v, 0)) return {std::string(), err};
  return {std::move(out), {}};
}

}  // namespace libs::utils
