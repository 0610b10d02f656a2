#pragma once
// The project's one error model. An Error is a cheap handle to an immutable
// node: either a static sentinel (catalogue values, compared by identity) or a
// heap node made by New/Wrap. Wrapping adds context in front of a cause and
// prints as "context: cause". Operations return values or (value, Error);
// exceptions never cross package borders.
//
// Error is [[nodiscard]]: a call whose error is dropped does not compile
// cleanly. Ignore one on purpose only with a comment that says why.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/errors/format.h"

namespace errors {

// One link of an error chain. Sentinels are constant-initialised; heap nodes
// own their text and keep their cause alive.
struct Node {
  std::string_view msg;
  const Node* cause = nullptr;
};

class [[nodiscard]] Error {
 public:
  constexpr Error() = default;
  // A sentinel: `node` must outlive every copy (give it static storage).
  constexpr explicit Error(const Node* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // Identity: two errors are equal when they are the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // The full text of the chain: "ctx: ctx2: cause". Empty for no error.
  std::string Text() const;
  // This link's own message, without its causes.
  std::string_view Message() const { return node_ ? node_->msg : std::string_view{}; }

  // The next error in the chain, or no error.
  Error Unwrap() const;

 private:
  friend Error New(std::string msg);
  friend Error Wrap(const Error& cause, std::string context);
  Error(const Node* node, std::shared_ptr<const void> keep) : node_(node), keep_(std::move(keep)) {}

  const Node* node_ = nullptr;
  std::shared_ptr<const void> keep_;  // owner of heap nodes; empty for sentinels
};

// A new error with its own identity.
Error New(std::string msg);

// The f forms take a fmt format whose fields match the arguments one for
// one (see format.h).
template <typename... Args>
Error Errorf(FormatString<Args...> f, Args&&... args) {
  return New(fmt::format(f.fmt, std::forward<Args>(args)...));
}

// Puts context in front of a cause; no error stays no error.
Error Wrap(const Error& cause, std::string context);

template <typename... Args>
Error Wrapf(const Error& cause, FormatString<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// The innermost cause of a chain (the error itself when it wraps nothing).
Error Cause(const Error& err);

// Whether `target` is `err` or any cause in its chain (by identity).
bool Is(const Error& err, const Error& target);

// A value together with an error, read with structured bindings:
//   auto [row, err] = Query(...);
// Return a success as {std::move(v), errors::Error{}}: with a bare {} for
// the error, std::pair picks its constructor from const references and
// copies the value.
template <typename T>
using Result = std::pair<T, Error>;

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.Text() : std::string("<nil>"), ctx);
  }
};
