// The record binder takes HTTP request bodies. Whatever the body, binding
// ends with an error or a record whose JSON form binds back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/fission.h"

namespace {

bool Same(const sharesrv::api::ReqFission& a, const sharesrv::api::ReqFission& b) {
  std::string x, y;
  sharesrv::api::AppendJSON(x, a, sharesrv::api::JSONForm::kStandard);
  sharesrv::api::AppendJSON(y, b, sharesrv::api::JSONForm::kStandard);
  return x == y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sharesrv::api::ReqFission;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ReqFission req;
  if (sharesrv::api::BindReqFission(body, req)) return 0;
  std::string json;
  sharesrv::api::AppendJSON(json, req, sharesrv::api::JSONForm::kStandard);
  ReqFission again;
  if (sharesrv::api::BindReqFission(json, again) || !Same(req, again)) std::abort();
  return 0;
}
