// The signature headers of a request, any bytes: X-MCH-ID, X-OPENID,
// X-REQ-ID and X-SIGN separated by line feeds. A request passes exactly when
// X-SIGN is the lower-case digest of the three values and the secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/pb/mch.pb.h"
#include "internal/middleware/middleware.h"
#include "pkg/web/engine.h"

namespace {

using namespace sharesrv;

constexpr std::string_view kSecret = "fuzz-secret";

errors::Result<std::shared_ptr<const pb::MchInfo>> Lookup(const std::string& id) {
  if (id.empty() || id[0] != 'm') return {nullptr, {}};
  auto m = std::make_shared<pb::MchInfo>();
  if (id != "m-empty") m->set_secret(std::string(kSecret));
  return {m, {}};
}

web::Engine& Router() {
  static auto* r = [] {
    auto* e = new web::Engine();
    e->Use(web::Recovery(), middleware::MiddleCors(), middleware::SignMiddleware(Lookup));
    e->GET("/share/v2/limit", [](web::Context& c) { c.String(200, "ok"); });
    return e;
  }();
  return *r;
}

// How a header value is stored: without surrounding blanks and tabs.
std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool HeaderSafe(std::string_view v) {
  for (unsigned char ch : v) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t nl = in.find('\n');
    parts[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  }
  web::Request req;
  req.method(boost::beast::http::verb::get);
  req.target("/share/v2/limit");
  const char* names[4] = {"X-MCH-ID", "X-OPENID", "X-REQ-ID", "X-SIGN"};
  for (int i = 0; i < 4; ++i) {
    if (!HeaderSafe(parts[i])) return 0;
    parts[i] = Trimmed(parts[i]);
    if (!parts[i].empty()) req.set(names[i], parts[i]);
  }
  auto res = Router().Handle(std::move(req), web::Peer());
  std::string want = middleware::GetMD5ToLow(std::string(parts[0]) + std::string(parts[1]) +
                                             std::string(parts[2]) + std::string(kSecret));
  // Header values lose surrounding blanks in transit, so compare what was set.
  bool known = !parts[0].empty() && parts[0][0] == 'm' && parts[0] != "m-empty";
  bool should_pass = known && parts[3] == want;
  if ((res.result_int() == 200) != should_pass) std::abort();
  if (res.result_int() != 200 && res.result_int() != 401) std::abort();
  return 0;
}
