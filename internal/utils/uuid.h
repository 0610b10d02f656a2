#pragma once

#include <string>

namespace sharesrv::utils {

// A random version-4 UUID as 32 lower-case hexadecimal digits without
// dashes, from the kernel's secure random source; empty when that fails.
std::string UUID();

}  // namespace sharesrv::utils
