#pragma once
// A small blocking HTTP/1.1 client for Nacos' open API (libcurl). Every
// request is bounded by the time-out given at construction and can be cut
// short from another thread: all of them with Abort(), which also fails
// every later request at once, or those given a `cancel` flag when it is set. Proxies from the
// environment are ignored: Nacos is reached directly.
//
// Threads: Do may be called from several threads at once.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/error.h"

namespace morvex::nacos {

struct HttpReply {
  long status = 0;
  std::string body;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// "k=v&k2=v2" with both sides percent-encoded.
std::string EncodeForm(const Params& params);

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Sends `method` to `url`; `form` (when not empty) goes as an
  // application/x-www-form-urlencoded body. Transport failures and time-outs
  // are errors ("nacos: <method> <url>: <reason>"); any HTTP status is a reply.
  errors::Result<HttpReply> Do(std::string_view method, const std::string& url,
                               const std::string& form,
                               const std::atomic<bool>* cancel = nullptr) const;

  void Abort() { aborted_.store(true); }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::atomic<bool> aborted_{false};
};

}  // namespace morvex::nacos
