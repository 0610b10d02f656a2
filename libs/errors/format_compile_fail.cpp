// A format whose fields do not take every argument is a compile error: here a
// printf-style leftover that would drop the argument.
#include "libs/errors/error.h"

errors::Error UseFormat(int id) {
#ifdef SHARESRV_COMPILE_OK
  return errors::Errorf("player {} not found", id);
#else
  return errors::Errorf("player %d not found", id);
#endif
}
