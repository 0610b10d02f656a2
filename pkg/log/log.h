#pragma once
// The one process-wide logger: one JSON object per line with the members
// lv, ts, caller, msg, then the entry's key/value pairs in call order.
//
//   log::Infow("load domain", "mch_id", mch, "err", err);   // key/value form
//   log::Infof("server[{}] serving on port:{}", mode, port); // fmt form
//   log::Info("value", 3);                                   // message from values
//
// `w` forms take alternating keys (texts) and values; the pairing is checked
// at compile time. Values render through AppendValue below; a type of the
// caller's own renders by providing `void LogValue(std::string&, const T&)`
// found by argument-dependent lookup, appending one JSON value.

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "libs/errors/error.h"
#include "pkg/json/quote.h"

namespace sharesrv::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

// Sets the level (empty text means info; names in lower or upper case) and,
// on the first call, builds the logger: file mode when `file` is not empty,
// else standard-output mode. Later calls change the level only. An unknown
// level name returns "unrecognized level: %q" and changes nothing.
errors::Error Init(std::string_view file, std::string_view level);

// Flushes the output.
void Sync();

Level CurrentLevel();
bool Enabled(Level lvl);

namespace detail {

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept HasLogValue = requires(std::string& out, const T& v) { LogValue(out, v); };

}  // namespace detail

// Appends the JSON form of one value.
template <typename T>
void AppendValue(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (detail::HasLogValue<D>) {
    LogValue(out, v);
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    json::AppendQuoted(out, v.Text());
  } else if constexpr (detail::StringLike<D>) {
    json::AppendQuoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<D, char>) {
    json::AppendQuoted(out, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    if constexpr (std::is_enum_v<D>) {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<D>>(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    // Durations are written as seconds with a fraction.
    fmt::format_to(std::back_inserter(out), "{}",
                   std::chrono::duration<double>(v).count());
  } else {
    json::AppendQuoted(out, fmt::format("{}", v));
  }
}

namespace detail {

// A message (or format) together with where it was written.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

template <typename... Args>
struct FormatLoc {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

// Writes one finished entry; `fields` is the comma-led JSON of the pairs.
void Write(Level lvl, std::string_view msg, const std::source_location& loc,
           std::string_view fields);
[[noreturn]] void ExitFatal();

inline void AppendPairs(std::string&) {}
template <typename K, typename V, typename... Rest>
void AppendPairs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  static_assert(StringLike<K>, "log keys must be texts");
  out += ',';
  json::AppendQuoted(out, std::string_view(key));
  out += ':';
  AppendValue(out, value);
  AppendPairs(out, rest...);
}

template <typename... KV>
void EmitW(Level lvl, const Msg& m, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "log key/value pairs must come in pairs");
  if (!Enabled(lvl)) return;
  std::string fields;
  AppendPairs(fields, kv...);
  Write(lvl, m.text, m.loc, fields);
}

template <typename T>
void AppendPlain(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, errors::Error>) {
    out += v ? v.Text() : "<nil>";
  } else if constexpr (StringLike<D>) {
    out += std::string_view(v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Joins values into a message: a blank between two neighbours when neither
// is a text.
template <typename... A>
std::string JoinValues(const A&... a) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool is_text = StringLike<std::decay_t<decltype(v)>>;
    if (!first && !is_text && !prev_text) out += ' ';
    AppendPlain(out, v);
    prev_text = is_text;
    first = false;
  };
  (one(a), ...);
  return out;
}

template <typename... A>
void EmitJoined(Level lvl, const std::source_location& loc, const A&... a) {
  if (!Enabled(lvl)) return;
  Write(lvl, JoinValues(a...), loc, {});
}

template <typename... Args>
void EmitF(Level lvl, const FormatLoc<std::type_identity_t<Args>...>& f, Args&&... args) {
  if (!Enabled(lvl)) return;
  Write(lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc, {});
}

}  // namespace detail

template <typename... KV>
void Debugw(detail::Msg m, const KV&... kv) { detail::EmitW(Level::Debug, m, kv...); }
template <typename... KV>
void Infow(detail::Msg m, const KV&... kv) { detail::EmitW(Level::Info, m, kv...); }
template <typename... KV>
void Warnw(detail::Msg m, const KV&... kv) { detail::EmitW(Level::Warn, m, kv...); }
template <typename... KV>
void Errorw(detail::Msg m, const KV&... kv) { detail::EmitW(Level::Error, m, kv...); }
// Writes at the info level, not the fatal level, and returns.
template <typename... KV>
void Fatalw(detail::Msg m, const KV&... kv) { detail::EmitW(Level::Info, m, kv...); }

template <typename... Args>
void Infof(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::EmitF<Args...>(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::EmitF<Args...>(Level::Warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::EmitF<Args...>(Level::Error, f, std::forward<Args>(args)...);
}

// Message-from-values forms: log::Info("a", 1, 2) writes "a1 2". They are
// types so that the caller's location can follow a parameter pack.
template <typename... A>
struct Info {
  explicit Info(const A&... a, std::source_location l = std::source_location::current()) {
    detail::EmitJoined(Level::Info, l, a...);
  }
};
template <typename... A>
Info(const A&...) -> Info<A...>;

template <typename... A>
struct Error {
  explicit Error(const A&... a, std::source_location l = std::source_location::current()) {
    detail::EmitJoined(Level::Error, l, a...);
  }
};
template <typename... A>
Error(const A&...) -> Error<A...>;

// Writes at the fatal level, flushes, and ends the process with status 1.
template <typename... A>
struct Fatal {
  [[noreturn]] explicit Fatal(const A&... a,
                              std::source_location l = std::source_location::current()) {
    detail::Write(Level::Fatal, detail::JoinValues(a...), l, {});
    detail::ExitFatal();
  }
};
template <typename... A>
Fatal(const A&...) -> Fatal<A...>;

}  // namespace sharesrv::log
