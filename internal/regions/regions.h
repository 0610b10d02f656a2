#pragma once
// Region names by six-digit code, read from MySQL on every call (nothing is
// cached). A code without a row gives the empty name and db::ErrNoRows.
//
//   auto [name, err] = regions::GetCityName(440300);   // "深圳市"

#include <cstdint>
#include <string>

#include "libs/errors/error.h"

namespace sharesrv::regions {

errors::Result<std::string> GetProvinceName(int32_t provinceID);
errors::Result<std::string> GetCityName(int32_t cityID);
errors::Result<std::string> GetAreaName(int32_t areaID);

}  // namespace sharesrv::regions
