/*
 * Fills the API document template with a small action language and hands the result to the
 * document registry. ReadDoc walks the template once, copying plain text and replacing each
 * {{...}} through Action, which looks fields up by name with TextField. Filling is all or nothing:
 * an unknown action, an unclosed one or a result that is no JSON discards the partial output and
 * gives back the template untouched. The one shared state is SwaggerInfo, which the overload
 * without arguments copies on each call.
 */
#include "docs/srv/docs/docs.h"

#include <optional>

#include "pkg/json/quote.h"
#include "pkg/json/value.h"
#include "pkg/swaggerui/swaggerui.h"

namespace sharesrv::docs {

// The values are positional, in the member order of swaggerInfo. All but Schemes are strings, so
// reordering the members would shift values without a compile error. The empty braces are Schemes,
// which marshal writes as [].
swaggerInfo SwaggerInfo{"0.1", "localhost:9091",    "/share/v2",
                        {},    "Kovrane Share API", "Kovrane分享服务"};

namespace {

// Strips spaces only, not tabs or line feeds, so an action padded with those is not recognised.
// The result is a view into the same buffer, and a string of spaces becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Maps an action name, leading dot included, to the member it names. The pointer refers into info
// and lasts only as long as that record does. Schemes is a list, not a string, so it is missing
// here and {{.Schemes}} without marshal counts as unknown.
const std::string* TextField(const swaggerInfo& info, std::string_view name) {
  if (name == ".Version") return &info.Version;
  if (name == ".Host") return &info.Host;
  if (name == ".BasePath") return &info.BasePath;
  if (name == ".Title") return &info.Title;
  if (name == ".Description") return &info.Description;
  return nullptr;
}

// The value of one action, or none for an action this template language
// does not have.
std::optional<std::string> Action(const swaggerInfo& info, std::string_view action) {
  // A bare field goes in raw, without quotes or escapes, so the template has to put the quotes
  // around it.
  if (const std::string* f = TextField(info, action)) return *f;
  // The space belongs to the prefix, so a name directly after "marshal" does not match.
  if (!action.starts_with("marshal ")) return std::nullopt;
  // 8 is the length of "marshal " with its space; Trim then allows further spaces before the
  // field.
  std::string_view arg = Trim(action.substr(8));
  std::string out;
  if (arg == ".Schemes") {
    out += '[';
    // Commas go before every element but the first, so http and https give ["http","https"] and an
    // empty list gives [].
    for (size_t i = 0; i < info.Schemes.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendQuoted(out, info.Schemes[i], true);
    }
    out += ']';
    return out;
  }
  // Unlike the bare form, a marshalled text brings its own quotes: {"a":{{ marshal .Title }}}
  // becomes {"a":"Kovrane Share API"}.
  if (const std::string* f = TextField(info, arg)) {
    json::AppendQuoted(out, *f, true);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// The record is taken by value because Description is rewritten below; the caller's record, and so
// SwaggerInfo, keeps its real line feeds.
std::string ReadDoc(std::string_view tmpl, swaggerInfo info) {
  std::string desc;
  for (char c : info.Description) {
    // A raw line feed is not allowed inside a JSON string, so it becomes the two characters
    // backslash and n. Other characters, quotes included, pass through and are left to the parse
    // at the end.
    if (c == '\n') {
      desc += "\\n";
    } else {
      desc += c;
    }
  }
  info.Description = std::move(desc);
  std::string out;
  // The extra 256 bytes are only headroom for inserted values; longer ones still fit, since the
  // string grows.
  out.reserve(tmpl.size() + 256);
  size_t pos = 0;
  // On each pass pos is the first template character not yet copied. The search runs over tmpl and
  // not over out, so braces inside an inserted value are never taken for an action.
  while (true) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The first }} after the opening ends the action. In "{{ marshal .Title }}}" the third brace
    // therefore stays as text and closes the JSON object.
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::string(tmpl);
    // For "{{.Host}}" at open 0, close is 7, so the slice starts at 2, is 5 long and yields
    // ".Host".
    auto value = Action(info, Trim(tmpl.substr(open + 2, close - open - 2)));
    if (!value) return std::string(tmpl);
    out.append(tmpl.substr(pos, open - pos));
    out += *value;
    pos = close + 2;
  }
  // Copies what follows the last action, or the whole template if it has none.
  out.append(tmpl.substr(pos));
  // Values go in as they are; one that breaks the JSON must not be served.
  if (json::Parse(out).second) return std::string(tmpl);
  return out;
}

// Gives the current SwaggerInfo by value, so each call reflects the fields as they stand at that
// moment.
std::string ReadDoc() {
  return ReadDoc(doc, SwaggerInfo);
}

// The callback captures nothing and builds the document when it is run, so a Host or Version set
// after registration but before that run still shows up.
void Register() {
  swaggerui::Register("swagger", [] { return ReadDoc(); });
}

}  // namespace sharesrv::docs
