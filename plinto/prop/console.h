#pragma once
// The prop client's own console logger: one human-readable line per entry
// on standard error, every level from debug up. It is apart from the
// service's JSON log: neither that log's output nor its level applies here,
// so reconnections and connection errors show even when the service logs
// only errors.
//
//   console::Infof("reconnection successfully");
//   console::Errorf("failed to reconn server: {}", err.Text());
//
// A line: local time with milliseconds and zone offset, the level in
// capitals, the caller (last directory and file, line), the message, each
// separated by a tab:
//   2024-03-05T14:07:09.042+0800	INFO	prop/client.cpp:205	reconnection successfully
//
// Safe from any thread and never waits: each line is queued whole for the
// standard-error writer (pkg/log/stderr.h).

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/log/log.h"

namespace plinto::prop::console {

enum class Level { Debug, Info, Warn, Error };

namespace detail {
template <typename... Args>
using FormatLoc = sharesrv::log::detail::FormatLoc<Args...>;

void Write(Level lvl, const sharesrv::log::SourceLoc& loc, std::string_view msg);
}  // namespace detail

template <typename... Args>
void Debugf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Write(Level::Debug, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Write(Level::Info, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Write(Level::Warn, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Write(Level::Error, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// Sends whole lines (with their line feed) to `sink` instead of standard
// error; an empty function restores standard error. Tests only.
void SetOutputForTest(std::function<void(std::string_view line)> sink);

}  // namespace plinto::prop::console
