/*
 * Borrows the log package's quoting and cuts off the first and last characters, the surrounding
 * quotes.
 */
#include "morvex/util/escape.h"

#include "pkg/log/verbs.h"

namespace morvex::util {

std::string EscapeForLog(std::string_view s) {
  std::string q = sharesrv::log::Quote(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace morvex::util
