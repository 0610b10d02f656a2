#pragma once
// Hand-rolled JSON object writing for the plain records, so that member
// order and number/text forms are byte-exact.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/json/quote.h"

namespace sharesrv::api {

// Which writer a record goes through. HTTP replies use the standard form
// (<, >, & and U+2028/U+2029 escaped, map keys sorted); log entries use the
// fast form, which leaves those characters as they are.
enum class JSONForm : bool { kFast = false, kStandard = true };

// Appends a decimal integer.
inline void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Writes one JSON object member by member; the comma between members is its
// business. The object is opened on construction and closed by Close().
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, JSONForm form) : out_(out), form_(form) { out_ += '{'; }

  // Writes `"key":` and leaves the value to the caller. Keys go through the
  // same quoting as texts: map keys are client data.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    Text(out_, key);
    out_ += ':';
    return out_;
  }
  void Int(std::string_view key, int64_t v) { AppendInt(Key(key), v); }
  void Str(std::string_view key, std::string_view v) { Text(Key(key), v); }
  // Appends a JSON string in this writer's form.
  void Text(std::string& out, std::string_view v) const {
    json::AppendQuoted(out, v, form_ == JSONForm::kStandard);
  }
  void Close() { out_ += '}'; }

  JSONForm form() const { return form_; }

 private:
  std::string& out_;
  JSONForm form_;
  bool first_ = true;
};

}  // namespace sharesrv::api
