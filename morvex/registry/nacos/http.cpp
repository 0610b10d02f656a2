/*
 * Performs single blocking HTTP requests with libcurl and builds percent-encoded parameter
 * strings. Each request gets its own curl handle and its own Sink on the stack, so concurrent
 * calls share only the client's time-out and abort flag. While curl_easy_perform runs, it calls
 * OnData to collect the reply and OnProgress to ask whether to give up. Do then turns the outcome
 * into a reply or an error text.
 */
#include "morvex/registry/nacos/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace morvex::nacos {
namespace {

// Nacos replies are small; anything larger is refused rather than buffered.
constexpr size_t kMaxBody = 16u << 20;

// The first use may come from several threads at once; call_once makes the others wait until curl
// is initialised.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, reached by both callbacks through their user pointer. `aborted` must be
// set before the transfer starts; `cancel` may stay null.
struct Sink {
  std::string body;
  bool too_large = false;
  const std::atomic<bool>* aborted = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit, whatever length the server
  // announced.
  if (sink->body.size() + len > kMaxBody) {
    sink->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  sink->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // A non-zero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. Curl also calls
  // this while no data flows, so a silent server does not hold up a stop.
  return sink->aborted->load() || (sink->cancel != nullptr && sink->cancel->load()) ? 1 : 0;
}

std::string Escape(CURL* h, const std::string& s) {
  // Curl allocates the escaped text, so it has to be released with curl_free.
  std::unique_ptr<char, decltype(&curl_free)> e(
      curl_easy_escape(h, s.data(), static_cast<int>(s.size())), &curl_free);
  return e ? std::string(e.get()) : std::string();
}

}  // namespace

std::string EncodeForm(const Params& params) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Escape(h.get(), k);
    out += '=';
    out += Escape(h.get(), v);
  }
  return out;
}

errors::Result<HttpReply> HttpClient::Do(std::string_view method, const std::string& url,
                                         const std::string& form,
                                         const std::atomic<bool>* cancel) const {
  auto fail = [&](std::string_view why) {
    return errors::Result<HttpReply>{HttpReply{},
                                     errors::Errorf("nacos: {} {}: {}", method, url, why)};
  };
  if (aborted_.load() || (cancel != nullptr && cancel->load())) return fail("client closed");
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return fail("cannot make a request");
  CURL* c = h.get();
  Sink sink;
  sink.aborted = &aborted_;
  sink.cancel = cancel;
  // A string_view need not end in a null byte, but curl expects a C string.
  std::string m(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which would not work in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (!form.empty()) {
    // Curl keeps only the pointer, so `form` must outlive the transfer; the caller's reference
    // does.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Curl calls the progress function only when this is 0; without it neither flag could interrupt
  // a running request.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Tested before `rc`, because the refused write would otherwise be reported as a general curl
  // write error.
  if (sink.too_large) return fail("reply too large");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("client closed");
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return {std::move(reply), {}};
}

}  // namespace morvex::nacos
