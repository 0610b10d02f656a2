/*
 * Performs one blocking HTTP GET with libcurl and sorts the outcome into a body, an empty reply or
 * an error. Request keeps the state of a transfer on its stack and lends it to two callbacks: one
 * collects the body, the other polls the cancel flag. That flag is the object's only state changed
 * after construction, and once set it stays set.
 */
#include "libs/sarnic/http.h"

#include <curl/curl.h>

#include <mutex>

namespace sarnic {
namespace {

struct Transfer {
  std::string body;
  bool too_large = false;
  const std::atomic<bool>* cancelled = nullptr;
};

// Returning fewer bytes than were offered makes libcurl stop with a write error, so too_large
// records the real cause. A body of exactly 67108864 bytes (64 << 20) still passes; one more byte
// is refused.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled->load() ? 1 : 0;
}

class HTTPRequester : public Requester {
 public:
  explicit HTTPRequester(std::chrono::milliseconds timeout) : timeout_(timeout) {
    // libcurl's global set-up must run once, before the first handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  errors::Result<std::string> Request(const std::string& url) override {
    if (cancelled_.load()) return {{}, errors::New("request cancelled")};
    CURL* h = curl_easy_init();
    if (h == nullptr) return {{}, errors::New("http: cannot make a request")};
    Transfer t;
    t.cancelled = &cancelled_;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Without this libcurl does not call OnProgress, and Cancel could not end a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // Tested before rc, which would show just a general write error.
    if (t.too_large) return {{}, errors::Errorf("http: reply larger than {} bytes", kMaxBody)};
    if (rc == CURLE_ABORTED_BY_CALLBACK) return {{}, errors::New("request cancelled")};
    if (rc != CURLE_OK) {
      return {{}, errors::Errorf("http: {}", errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc))};
    }
    if (status == 200) return {std::move(t.body), {}};
    // So 302 and 503 fail, while 304 and 404 reach the empty reply below. A caller cannot tell
    // those from a 200 with an empty body.
    if (status >= 500 || (status >= 300 && status < 400 && status != 304)) {
      return {{}, errors::Errorf("http: status {}", status)};
    }
    return {std::string(), {}};
  }

  void Cancel() override { cancelled_.store(true); }

 private:
  std::chrono::milliseconds timeout_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<Requester> NewHTTPRequester(std::chrono::milliseconds timeout) {
  return std::make_unique<HTTPRequester>(timeout);
}

}  // namespace sarnic
