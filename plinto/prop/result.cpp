/*
 * Supplies the shared closed and lost results and maps reply codes to static errors.
 */
#include "plinto/prop/result.h"

namespace plinto::prop {
namespace {

// Indexed by reply code, so order matters: code 4 gives "data overflow". The empty entries hold
// the places of 0 and 7, which CodeError filters out.
constexpr errors::Node kCodeNodes[] = {
    {""},
    {"need try again"},
    {"user not logined"},
    {"invalid session"},
    {"data overflow"},
    {"user locked in room"},
    {"invalid param"},
    {""},
    {"operated timeout"},
};

}  // namespace

const Result& ClosedResult() {
  static const Result closed{-1, ErrClosed, {}, true};
  return closed;
}

const Result& LostResult() {
  static const Result lost{-1, ErrClosed, {}, false};
  return lost;
}

errors::Error CodeError(int8_t code) {
  if (code < OpDataCodeTryAgain || code > OpDataCodeTimeout || code == OpDataCodeSave2DB) return {};
  return errors::Error(&kCodeNodes[code]);
}

}  // namespace plinto::prop
