#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "api/pb/mch.pb.h"
#include "api/response.h"
#include "internal/errs/errs.h"
#include "internal/middleware/middleware.h"
#include "pkg/log/log.h"

namespace sharesrv::middleware {

namespace {

void Refuse(web::Context& c, int32_t status, std::string_view msg) {
  api::ResponseCommonStatus r;
  r.Status = status;
  r.Msg = msg;
  c.JSON(401, api::ReplyBody(r));
  c.Abort();
}

}  // namespace

std::string GetMD5ToLow(std::string_view source) {
  // Fetched once: with EVP_md5() every digest looks the algorithm up again
  // in the provider store, under a lock all request threads share (about
  // 0.7 us a digest on one thread, several times that on four at once).
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // One context per thread, reused from digest to digest; nothing between
  // its init and final suspends a task, so no other task meets it midway.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (md5 == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), source.data(), source.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) {
    n = 0;
    EVP_Digest(source.data(), source.size(), md, &n, EVP_md5(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

web::HandlerFunc SignMiddleware(MchLookup getMch) {
  return [getMch = std::move(getMch)](web::Context& c) {
    if (c.Path() == "/metric") return c.Next();
    std::string_view sign = c.Header("X-SIGN");
    if (sign.empty())
      return Refuse(c, errs::ErrCode(errs::ErrAuthorized), errs::Error(errs::ErrAuthorized));
    std::string mch_id(c.Header("X-MCH-ID"));
    auto [mch, err] = getMch(mch_id);
    if (mch == nullptr || mch->secret().empty()) {
      if (err) log::Warnw("merchant lookup failed", "mch_id", mch_id, "err", err);
      return Refuse(c, errs::ErrCode(errs::System), errs::Error(errs::MerchantNotFound));
    }
    std::string source = mch_id;
    source += c.Header("X-OPENID");
    source += c.Header("X-REQ-ID");
    source += mch->secret();
    std::string want = GetMD5ToLow(source);
    // Constant time, so that the answer's timing tells nothing of the digest.
    if (sign.size() != want.size() || CRYPTO_memcmp(sign.data(), want.data(), want.size()) != 0) {
      return Refuse(c, errs::ErrCode(errs::ErrAuthorized), errs::Error(errs::ErrAuthorized));
    }
    c.Next();
  };
}

}  // namespace sharesrv::middleware
