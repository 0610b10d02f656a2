/*
 * Compares one draw strictly, so 30 accepts the draws 0 to 29.
 */
#include "internal/utils/prob.h"

#include "libs/utils/rand.h"

namespace sharesrv::utils {

bool ProbHit(int32_t percentage) {
  return libs::utils::Intn(100) < percentage;
}

}  // namespace sharesrv::utils
