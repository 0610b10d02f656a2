#include "libs/errors/error.h"

namespace errors {
namespace {

// Heap node: the public Node plus the storage its view points into and the
// owner of the cause.
struct Owned {
  Node node;
  std::string text;
  std::shared_ptr<const void> cause_keep;
};

}  // namespace

std::string Error::Text() const {
  std::string out;
  for (const Node* n = node_; n != nullptr; n = n->cause) {
    if (n != node_) out += ": ";
    out += n->msg;
  }
  return out;
}

Error Error::Unwrap() const {
  if (node_ == nullptr || node_->cause == nullptr) return Error{};
  // The cause shares this node's owner chain: keeping `keep_` alive keeps the
  // cause alive too, so the alias is safe.
  return Error(node_->cause, keep_);
}

Error New(std::string msg) {
  auto owned = std::make_shared<Owned>();
  owned->text = std::move(msg);
  owned->node.msg = owned->text;
  const Node* node = &owned->node;
  return Error(node, std::move(owned));
}

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return Error{};
  auto owned = std::make_shared<Owned>();
  owned->text = std::move(context);
  owned->node.msg = owned->text;
  owned->node.cause = cause.node_;
  owned->cause_keep = cause.keep_;
  const Node* node = &owned->node;
  return Error(node, std::move(owned));
}

Error Cause(const Error& err) {
  Error cur = err;
  for (Error next = cur.Unwrap(); next; next = cur.Unwrap()) cur = next;
  return cur;
}

bool Is(const Error& err, const Error& target) {
  for (Error cur = err; cur; cur = cur.Unwrap()) {
    if (cur == target) return true;
  }
  return !err && !target;
}

}  // namespace errors
