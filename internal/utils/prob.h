#pragma once

#include <cstdint>

namespace sharesrv::utils {

// A percentage draw from the process-wide random source: true when a draw
// from 0 to 99 is below `percentage` (0 never, 100 or more always).
bool ProbHit(int32_t percentage);

}  // namespace sharesrv::utils
