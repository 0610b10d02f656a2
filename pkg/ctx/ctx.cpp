/*
 * Turns the raw text of one request's query, form and header values into strings, numbers and
 * lists, reading through the wrapped web context. The single-value readers fetch the text first,
 * with an absent key becoming empty text, and the numeric ones then pass it to a shared helper
 * that reports empty text as errKeyNotFound and parses the rest. List readers differ in how they
 * treat a bad element, so they are not interchangeable. No state is kept here beyond the context
 * pointer, which must stay valid during each call.
 */
#include "pkg/ctx/ctx.h"

#include <charconv>
#include <system_error>

namespace sharesrv::ctx {

namespace {
constexpr errors::Node kKeyNotFound{"can not find specified key"};

// Absent and empty look the same by this point, so both give errKeyNotFound; text such as "4x"
// gives a parse error instead, which lets callers tell the two apart.
errors::Result<int64_t> IntOrMissing(std::string_view v) {
  if (v.empty()) return {0, errKeyNotFound};
  return ParseInt(v);
}

errors::Result<double> FloatOrMissing(std::string_view v) {
  if (v.empty()) return {0, errKeyNotFound};
  return ParseFloat(v);
}
}  // namespace

const errors::Error errKeyNotFound{&kKeyNotFound};

errors::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but not a plus, so one plus is removed here.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Without the last condition "+-1" would pass as -1, because the plus is already gone when
  // from_chars sees the rest. The end check rejects trailing text such as "1.0".
  if (digits.empty() || (digits[0] == '-' && digits.size() == 1) ||
      end != digits.data() + digits.size() ||
      (!s.empty() && s[0] == '+' && !digits.empty() && digits[0] == '-')) {
    return {0, errors::Errorf("parse int \"{}\": invalid syntax", s)};
  }
  // On overflow from_chars still consumes all the digits, so 9223372036854775808 passes the end
  // check above and is reported here.
  if (ec == std::errc::result_out_of_range)
    return {0, errors::Errorf("parse int \"{}\": value out of range", s)};
  if (ec != std::errc()) return {0, errors::Errorf("parse int \"{}\": invalid syntax", s)};
  return {v, {}};
}

errors::Result<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A shorter t means a plus was removed, so "+-1.5" is refused here as in ParseInt.
  if (t.empty() || end != t.data() + t.size() || (s.size() > t.size() && t[0] == '-')) {
    return {0, errors::Errorf("parse float \"{}\": invalid syntax", s)};
  }
  if (ec == std::errc::result_out_of_range)
    return {0, errors::Errorf("parse float \"{}\": value out of range", s)};
  if (ec != std::errc()) return {0, errors::Errorf("parse float \"{}\": invalid syntax", s)};
  return {v, {}};
}

std::string context::GetRequestBody() const {
  return C->Body();
}

errors::Result<std::string> context::BindJSON(const web::Binder& bind) const {
  std::string body = GetRequestBody();
  // The body is handed back even when binding fails, so the caller can still use the text that was
  // refused.
  return {std::move(body), C->MustBindJSON(bind)};
}

std::string context::Query(std::string_view key) const {
  return C->Query(key).value_or("");
}

errors::Result<int64_t> context::QueryInt(std::string_view key) const {
  return IntOrMissing(Query(key));
}

// The default also replaces malformed and out-of-range values, not just absent ones.
int64_t context::QueryIntDefault(std::string_view key, int64_t defVal) const {
  auto [v, err] = QueryInt(key);
  return err ? defVal : v;
}

errors::Result<double> context::QueryFloat(std::string_view key) const {
  return FloatOrMissing(Query(key));
}

std::vector<std::string> context::QueryArray(std::string_view key) const {
  auto vals = C->QueryValues(key);
  // The bracketed name is a fallback, not a merge: with both "ids" and "ids[]" present, only the
  // "ids" values are returned.
  if (vals.empty() && !key.ends_with("[]")) vals = C->QueryValues(std::string(key) + "[]");
  return vals;
}

errors::Result<std::vector<int64_t>> context::QueryIntArray(std::string_view key) const {
  auto vals = QueryArray(key);
  if (vals.empty()) return {{}, errKeyNotFound};
  std::vector<int64_t> out;
  for (const auto& v : vals) {
    // Bad elements are skipped, so positions may shift: "1", "x", "3" gives {1, 3}. If none
    // parses, the result is an empty list with no error.
    if (auto [n, err] = ParseInt(v); !err) out.push_back(n);
  }
  return {std::move(out), errors::Error{}};
}

std::string context::PostForm(std::string_view key) const {
  return C->PostForm(key).value_or("");
}

errors::Result<int64_t> context::PostFormInt(std::string_view key) const {
  return IntOrMissing(PostForm(key));
}

errors::Result<double> context::PostFormFloat(std::string_view key) const {
  return FloatOrMissing(PostForm(key));
}

std::vector<std::string> context::PostFormArray(std::string_view key) const {
  return C->PostFormValues(key);
}

errors::Result<std::vector<int64_t>> context::PostFormIntArray(std::string_view key) const {
  auto vals = PostFormArray(key);
  if (vals.empty()) return {{}, errKeyNotFound};
  std::vector<int64_t> out;
  // ParseInt returns 0 beside its error, so the list keeps its length and positions: "5", "x",
  // "-1" gives {5, 0, -1}.
  for (const auto& v : vals) out.push_back(ParseInt(v).first);
  return {std::move(out), errors::Error{}};
}

errors::Result<std::vector<uint64_t>> context::PostFormUintArray(std::string_view key) const {
  auto [ints, err] = PostFormIntArray(key);
  std::vector<uint64_t> out(ints.begin(), ints.end());
  return {std::move(out), err};
}

std::string context::GetHeader(std::string_view key) const {
  return std::string(C->Header(key));
}

errors::Result<int64_t> context::GetHeaderInt(std::string_view key) const {
  return IntOrMissing(GetHeader(key));
}

std::string context::GetClientIP() const {
  return C->ClientIP();
}

}  // namespace sharesrv::ctx
