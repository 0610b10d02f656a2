#pragma once
// Reply envelopes of the HTTP routes and of the signature check: `status`
// and `msg` always written, `data` left out when absent.

#include <cstdint>
#include <optional>
#include <string>

#include "api/json_write.h"
#include "api/limit_info.h"
#include "api/share_data.h"

namespace sharesrv::api {

// Reply of the limit route.
struct ResponseLimit {
  int32_t Status = 0;
  std::string Msg;
  std::optional<LimitInfo> Data;

  ResponseLimit& Reset() {
    Status = 0;
    Msg.clear();
    Data.reset();
    return *this;
  }
};

// Reply of the share route. `Data` points at the request's RespShareData,
// which the envelope does not own: Reset drops the pointer and leaves that
// record alone.
struct ResponseShareData {
  int32_t Status = 0;
  std::string Msg;
  const RespShareData* Data = nullptr;

  ResponseShareData& Reset() {
    Status = 0;
    Msg.clear();
    Data = nullptr;
    return *this;
  }
};

// Reply of the report route.
struct ResponseReport {
  int32_t Status = 0;
  std::string Msg;
  std::optional<LimitInfo> Data;

  ResponseReport& Reset() {
    Status = 0;
    Msg.clear();
    Data.reset();
    return *this;
  }
};

// Reply of the fission route and of every refusal of the signature check.
// `Data` holds an encoded JSON value written as it stands; nothing sets it,
// so these replies carry exactly `status` and `msg`.
struct ResponseCommonStatus {
  int32_t Status = 0;
  std::string Msg;
  std::string Data;
};

void AppendJSON(std::string& out, const ResponseLimit& v, JSONForm form);
void AppendJSON(std::string& out, const ResponseShareData& v, JSONForm form);
void AppendJSON(std::string& out, const ResponseReport& v, JSONForm form);
void AppendJSON(std::string& out, const ResponseCommonStatus& v, JSONForm form);

// The HTTP body of a reply: the standard form.
template <class T>
std::string ReplyBody(const T& v) {
  std::string out;
  AppendJSON(out, v, JSONForm::kStandard);
  return out;
}

}  // namespace sharesrv::api
