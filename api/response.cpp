/*
 * Writes the reply envelopes as JSON objects. Each overload lets Head open the object with status
 * and msg, adds "data" only when there is some, and then closes it.
 */
#include "api/response.h"

namespace sharesrv::api {
namespace {

// Returns the writer with its object still open, so the caller has to call Close.
ObjectWriter Head(std::string& out, int32_t status, const std::string& msg, JSONForm form) {
  ObjectWriter w(out, form);
  w.Int("status", status);
  w.Str("msg", msg);
  return w;
}

}  // namespace

void AppendJSON(std::string& out, const ResponseLimit& v, JSONForm form) {
  ObjectWriter w = Head(out, v.Status, v.Msg, form);
  if (v.Data) AppendJSON(w.Key("data"), *v.Data, form);
  w.Close();
}

void AppendJSON(std::string& out, const ResponseShareData& v, JSONForm form) {
  ObjectWriter w = Head(out, v.Status, v.Msg, form);
  if (v.Data != nullptr) AppendJSON(w.Key("data"), *v.Data, form);
  w.Close();
}

void AppendJSON(std::string& out, const ResponseReport& v, JSONForm form) {
  ObjectWriter w = Head(out, v.Status, v.Msg, form);
  if (v.Data) AppendJSON(w.Key("data"), *v.Data, form);
  w.Close();
}

void AppendJSON(std::string& out, const ResponseCommonStatus& v, JSONForm form) {
  ObjectWriter w = Head(out, v.Status, v.Msg, form);
  // Appended unquoted and unescaped, so Data must already be valid JSON.
  if (!v.Data.empty()) w.Key("data") += v.Data;
  w.Close();
}

}  // namespace sharesrv::api
