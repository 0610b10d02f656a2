/*
 * Turns URL query text into a map from each key to its list of values and answers lookups from
 * that map. ParseAwardQuery cuts off one pair at a time, decodes both halves through Unescape and
 * appends the value, so a repeated key keeps its values in text order. A bad pair is skipped
 * without ending the loop, and the first error met is the one returned.
 */
#include "internal/share/award_query.h"

#include "libs/utils/strconv.h"

namespace sharesrv::share {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input: "%41" passes with i = 0 (2 < 3), while "%4" fails
      // (2 >= 2).
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

bool AwardQuery::Has(std::string_view key) const {
  auto it = values.find(key);
  return it != values.end() && !it->second.empty();
}

std::string AwardQuery::First(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

int64_t AwardQuery::Int64(std::string_view key) const {
  return libs::utils::Atoi64(First(key), 0);
}

errors::Result<AwardQuery> ParseAwardQuery(std::string_view text) {
  AwardQuery q;
  errors::Error first_err;
  std::string key, value;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // The last pair has no '&'; npos + 1 would wrap to 0 and read the same text again without end.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Tested before decoding, so an escaped "%3B" is still accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      if (!first_err) first_err = errors::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without '=' eq is npos and the whole pair becomes the key, with an empty value that still
    // counts as present.
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!Unescape(raw_key, key) || !Unescape(raw_value, value)) {
      if (!first_err) first_err = errors::New("invalid URL escape in query");
      continue;
    }
    q.values[key].push_back(value);
  }
  return {std::move(q), first_err};
}

}  // namespace sharesrv::share
