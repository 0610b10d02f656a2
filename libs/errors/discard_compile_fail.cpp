// An Error must be used: dropping one is a compile error under -Werror.
#include "libs/errors/error.h"

namespace {

errors::Error Check() {
  return errors::New("boom");
}

}  // namespace

bool UseCheck() {
#ifdef SHARESRV_COMPILE_OK
  return static_cast<bool>(Check());
#else
  Check();
  return true;
#endif
}
