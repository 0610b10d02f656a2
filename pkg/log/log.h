#pragma once
// The one process-wide logger: one JSON object per line with the members
// lv, ts, caller, msg, then the entry's key/value pairs in call order.
//
//   log::Infow("load domain", "mch_id", mch, "err", err);   // key/value form
//   log::Infof("server[{}] serving on port:{}", mode, port); // fmt form
//
// In the f forms every argument needs its "{}" field and every field its
// argument; a mismatch is a compile error.
//   log::Info("value", 3);                                   // message from values
//
// `w` forms take alternating keys (texts) and values; the pairing is checked
// at compile time. Values render through AppendValue below; a type of the
// caller's own renders by providing `void LogValue(std::string&, const T&)`
// found by argument-dependent lookup, appending one JSON value.
//
// Call the f forms qualified (log::Errorf): unqualified, an errors::Error
// argument also brings errors::Errorf into play.
//
// verbs.h has the quoted (Quote) and plain (V) forms of values for messages;
// testing.h has the hooks tests use to capture standard output.

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "libs/errors/error.h"
#include "pkg/json/quote.h"
#include "pkg/log/append_integer.h"
#include "pkg/log/level.h"
#include "pkg/log/source_loc.h"
#include "pkg/log/verbs.h"
#include "pkg/time/clock.h"

namespace sharesrv::log {

// Sets the level (empty text means info; names in lower or upper case) and,
// on the first call, builds the logger: file mode when `file` is not empty,
// else standard-output mode. Later calls change the level only. An unknown
// level name returns "unrecognized level: %q" and changes nothing.
//
// Before the first call entries go to standard output at the info level.
//
// Standard-output mode samples: per level and message, within a second, the
// first 100 entries are written and then every 100th. File mode writes every
// entry through a RotatingFile (1024 MB per file, 3 gzipped backups kept for
// 30 days; see rotating_file.h) and adds `stack` to fatal entries.
//
// Output that may block (a slow standard-output pipe, a full disk, a
// rename at rotation) happens on the logger's own writer thread, never on
// the caller's: a caller encodes its entry and copies it into a queue of at
// most 8 MiB (output_queue.h). When that queue is full, a standard-output
// entry is dropped at once; a file entry waits up to 10 s for room, then is
// dropped. Drops are counted and reported on standard error ("N entries
// dropped: output too slow").
//
// File output is buffered: an entry reaches the file within 200 ms, when
// 64 KiB are waiting, at Sync, before Fatal ends the process, when the
// process exits (return from main included), and at a fatal signal
// (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL), after which the signal takes
// its former action. Standard-output entries are written as soon as the
// writer thread takes them, at Sync, before Fatal ends the process and at
// exit.
errors::Error Init(std::string_view file, std::string_view level);

// Writes out every entry queued before the call and flushes the output; in
// file mode also waits for pending compression. Blocks the calling thread
// (until a stalled output moves again): for shutdown, not request paths.
void Sync();

Level CurrentLevel();
bool Enabled(Level lvl);

namespace detail {

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept HasLogValue = requires(std::string& out, const T& v) {
  LogValue(out, v);
};

void AppendJSONFloat(std::string& out, double v);

}  // namespace detail

// Appends the JSON form of one value: texts quoted, numbers and bools bare,
// errors as their text (null for no error), durations as seconds with a
// fraction, ranges as arrays; anything else as the quoted fmt text.
template <typename T>
void AppendValue(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (detail::HasLogValue<D>) {
    LogValue(out, v);
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    if (v) {
      json::AppendQuoted(out, v.Text());
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, const char*> ||
                       std::is_same_v<std::remove_cvref_t<T>, char*>) {
    json::AppendQuoted(out, v != nullptr ? std::string_view(v) : std::string_view());
  } else if constexpr (detail::StringLike<D>) {
    json::AppendQuoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<D, char>) {
    json::AppendQuoted(out, std::string_view(&v, 1));
  } else if constexpr (std::is_enum_v<D>) {
    detail::AppendInteger(out, static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    detail::AppendInteger(out, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    detail::AppendJSONFloat(out, static_cast<double>(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    detail::AppendJSONFloat(out, std::chrono::duration<double>(v).count());
  } else if constexpr (std::ranges::input_range<const D>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
  } else {
    json::AppendQuoted(out, fmt::format("{}", v));
  }
}

namespace detail {

// A message (or format) together with where it was written.
struct Msg {
  std::string_view text;
  SourceLoc loc;
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Msg(const S& s,
                                                               SourceLoc l = SourceLoc::current())
      : text(s), loc(l) {}
};

// A format with where it was written. Its fields must match the arguments
// one for one, or the call does not compile (errors/format.h): a printf-style
// "%s" left in a format is caught, not logged without its arguments.
template <typename... Args>
struct FormatLoc {
  fmt::format_string<Args...> fmt;
  SourceLoc loc;
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatLoc(const S& s, SourceLoc l = SourceLoc::current()) : fmt(s), loc(l) {
    errors::detail::CheckFormatFields(std::string_view(s), sizeof...(Args));
  }
};

// The time of an entry that passed the level test, when the sampler lets
// it through too; none when it is dropped.
std::optional<time::TimePoint> Admit(Level lvl, std::string_view msg);

// Writes one finished entry; `fields` is the comma-led JSON of the pairs.
void Write(Level lvl, time::TimePoint ts, std::string_view msg, const SourceLoc& loc,
           std::string_view fields);

// Writes a fatal entry (never sampled; with `stack` in file mode), flushes
// and ends the process with status 1.
[[noreturn]] void WriteFatal(std::string_view msg, const SourceLoc& loc);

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
  auto ts = Admit(lvl, m.text);
  if (!ts) return;
  std::string fields;
  AppendPairs(fields, kv...);
  Write(lvl, *ts, m.text, m.loc, fields);
}

// The first value of a message-from-values call, with where the call was
// made: a default argument cannot follow a parameter pack, but it can sit in
// the conversion of the first argument. Holds a reference to the value, which
// lives until the call returns.
class FirstValue {
 public:
  template <typename T>
  FirstValue(const T& v, SourceLoc l = SourceLoc::current())
      : value_(&v),
        append_([](std::string& out, const void* p) { AppendV(out, *static_cast<const T*>(p)); }),
        is_text_(StringLike<T>),
        loc_(l) {}

  void Append(std::string& out) const { append_(out, value_); }
  bool is_text() const { return is_text_; }
  const SourceLoc& loc() const { return loc_; }

 private:
  const void* value_;
  void (*append_)(std::string&, const void*);
  bool is_text_;
  SourceLoc loc_;
};

// Joins values into a message: a blank between two neighbours when neither
// is a text.
template <typename... A>
std::string JoinValues(const FirstValue& first, const A&... a) {
  std::string out;
  first.Append(out);
  bool prev_text = first.is_text();
  [[maybe_unused]] auto one = [&](const auto& v) {
    constexpr bool is_text = StringLike<std::decay_t<decltype(v)>>;
    if (!is_text && !prev_text) out += ' ';
    AppendV(out, v);
    prev_text = is_text;
  };
  (one(a), ...);
  return out;
}

template <typename... A>
void EmitJoined(Level lvl, const FirstValue& first, const A&... a) {
  if (!Enabled(lvl)) return;
  std::string msg = JoinValues(first, a...);
  if (auto ts = Admit(lvl, msg)) Write(lvl, *ts, msg, first.loc(), {});
}

template <typename... Args>
void EmitF(Level lvl, const FormatLoc<std::type_identity_t<Args>...>& f, Args&&... args) {
  if (!Enabled(lvl)) return;
  std::string msg = fmt::format(f.fmt, std::forward<Args>(args)...);
  if (auto ts = Admit(lvl, msg)) Write(lvl, *ts, msg, f.loc, {});
}

}  // namespace detail

template <typename... KV>
void Debugw(detail::Msg m, const KV&... kv) {
  detail::EmitW(Level::Debug, m, kv...);
}
template <typename... KV>
void Infow(detail::Msg m, const KV&... kv) {
  detail::EmitW(Level::Info, m, kv...);
}
template <typename... KV>
void Warnw(detail::Msg m, const KV&... kv) {
  detail::EmitW(Level::Warn, m, kv...);
}
template <typename... KV>
void Errorw(detail::Msg m, const KV&... kv) {
  detail::EmitW(Level::Error, m, kv...);
}
// Writes at the info level, not the fatal level, and returns.
template <typename... KV>
void Fatalw(detail::Msg m, const KV&... kv) {
  detail::EmitW(Level::Info, m, kv...);
}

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
// functions, so `log::Error(err);` is a call and never the declaration of a
// variable named err.
template <typename... A>
void Info(detail::FirstValue first, const A&... rest) {
  detail::EmitJoined(Level::Info, first, rest...);
}

template <typename... A>
void Error(detail::FirstValue first, const A&... rest) {
  detail::EmitJoined(Level::Error, first, rest...);
}

// Writes at the fatal level, flushes, and ends the process with status 1.
template <typename... A>
[[noreturn]] void Fatal(detail::FirstValue first, const A&... rest) {
  detail::WriteFatal(detail::JoinValues(first, rest...), first.loc());
}

}  // namespace sharesrv::log
