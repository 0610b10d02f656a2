/*
 * Maps a change type to its name; values cast from outside the enum reach "UNKNOW".
 */
#include "libs/sarnic/change.h"

namespace sarnic {

std::string_view String(ChangeType t) {
  switch (t) {
    case ChangeType::ADD:
      return "ADD";
    case ChangeType::MODIFY:
      return "MODIFY";
    case ChangeType::DELETE:
      return "DELETE";
  }
  return "UNKNOW";
}

}  // namespace sarnic
