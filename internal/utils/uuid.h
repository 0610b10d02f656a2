#pragma once

#include <string>

namespace sharesrv::utils {

// A random version-4 UUID as 32 lower-case hexadecimal digits without
// dashes, from the kernel's secure random source (fetched in blocks per
// thread); empty when that fails.
// The two top bits of byte 8 are 0 then 1, so the 17th digit is 4 to 7
// (not the RFC 4122 variant 8 to b): the form other services already store.
std::string UUID();

}  // namespace sharesrv::utils
