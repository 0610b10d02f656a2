// A log format whose fields do not take every argument is a compile error:
// here a printf-style leftover that would drop the argument.
#include "pkg/log/log.h"

void UseLogFormat(const char* mode) {
#ifdef SHARESRV_COMPILE_OK
  sharesrv::log::Infof("server[{}] serving", mode);
#else
  sharesrv::log::Infof("server[%s] serving", mode);
#endif
}
