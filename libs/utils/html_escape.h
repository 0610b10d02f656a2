#pragma once
// Value escapers and filters of HTML contextual escaping: each turns values
// into text that is safe in one context of a page (element text, attribute
// values, text-only elements, comments, CSS values, JavaScript values,
// strings and regular expressions, URLs), or replaces an unsafe value by the
// failsafe text "ZgotmplZ". They keep no state; safe on any thread.

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/html_value.h"

namespace libs::utils {

using Args = std::vector<Value>;
using Escaper = std::string (*)(const Args& args);

inline constexpr std::string_view filterFailsafe = "ZgotmplZ";
inline constexpr std::string_view expressionBytes = "expression";
inline constexpr std::string_view mozBindingBytes = "mozbinding";

std::string htmlEscaper(const Args& args);
std::string attrEscaper(const Args& args);
std::string rcdataEscaper(const Args& args);
std::string htmlNospaceEscaper(const Args& args);
std::string commentEscaper(const Args& args);
std::string htmlNameFilter(const Args& args);
std::string cssEscaper(const Args& args);
std::string cssValueFilter(const Args& args);
std::string jsValEscaper(const Args& args);
std::string jsStrEscaper(const Args& args);
std::string jsRegexpEscaper(const Args& args);
std::string urlFilter(const Args& args);
std::string urlEscaper(const Args& args);
std::string urlNormalizer(const Args& args);

// A replacement table: entry i replaces code point i; empty entries and code
// points past the end stay.
struct ReplacementTable {
  const std::string_view* entries;
  size_t size;
  std::string_view at(char32_t r) const { return r < size ? entries[r] : std::string_view(); }
};
ReplacementTable htmlReplacementTable();
ReplacementTable htmlNormReplacementTable();
ReplacementTable htmlNospaceReplacementTable();
ReplacementTable htmlNospaceNormReplacementTable();
ReplacementTable jsStrReplacementTable();
ReplacementTable jsStrNormReplacementTable();
ReplacementTable jsRegexpReplacementTable();

// Code point by code point through the table; without badRunes, U+FDD0 to
// U+FDEF and U+FFF0 to U+FFFF become hexadecimal references. An undecodable
// byte is one code point (U+FFFD) one byte wide.
std::string htmlReplacer(std::string_view s, ReplacementTable table, bool badRunes);
// The table, and U+2028 and U+2029 as "\u2028" and "\u2029".
std::string replace(std::string_view s, ReplacementTable table);
std::string urlProcessor(bool norm, const Args& args);

// The escapers by name.
const std::map<std::string_view, Escaper>& funcMap();
// Escaper name to the predefined escaper it stands for.
const std::map<std::string_view, std::string_view>& equivEscapers();
// For an escaper, the escapers that change nothing after it.
const std::map<std::string_view, std::set<std::string_view>>& redundantFuncs();

// Ranks of version suffixes, and the patterns of the version comparison.
const std::map<std::string_view, int>& specialForms();
inline constexpr std::string_view regexpSigns = R"([_\-+])";
inline constexpr std::string_view regexpDotBeforeDigit = R"(([^.\d]+))";
inline constexpr std::string_view regexpMultipleDots = R"(\.{2,})";
struct VersionPatterns {
  std::regex signs, dotBeforeDigit, multipleDots;
};
// The three patterns, compiled on first use.
const VersionPatterns& versionPatterns();

}  // namespace libs::utils
