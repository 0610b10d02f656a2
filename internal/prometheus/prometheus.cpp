/*
 * Keeps HTTP and RPC counters and histograms in one registry and renders them as text for a
 * scrape. Init builds the registry and its families once and publishes them through the global
 * `state`; while that pointer is null the recording functions return at once and the scrape
 * handler answers 503. Recording goes through a per-thread memo from label values to an existing
 * series, so a repeated label set skips the family. A scrape first refreshes the task gauge, then
 * collects and serializes the registry and compresses the text if the client takes gzip.
 */
#include "internal/prometheus/prometheus.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <strings.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "pkg/task/outside.h"

namespace sharesrv::prometheus {

namespace pc = ::prometheus;

namespace {

struct State {
  std::string server, mode, host;
  std::shared_ptr<pc::Registry> registry;
  // The registry owns the families and gauges behind these raw pointers. They stay valid because
  // State, which holds the registry, is never freed.
  pc::Family<pc::Counter>* httpTotal = nullptr;
  pc::Family<pc::Counter>* rpcTotal = nullptr;
  pc::Family<pc::Histogram>* httpDur = nullptr;
  pc::Family<pc::Histogram>* rpcDur = nullptr;
  pc::Gauge* routineCnt = nullptr;

  // Guards the two fields below: Init leaves them null and the first scrape fills them in.
  std::once_flag scrape_once;
  pc::Family<pc::Counter>* scrapes = nullptr;
  pc::Gauge* scrapes_in_flight = nullptr;
};

std::once_flag once;
State* state = nullptr;  // set once under `once`, never freed

std::mutex sources_mu;
// The vector is never destroyed, so a scrape still running at process exit cannot touch a dead
// object.
std::vector<std::function<int64_t()>>& Sources() {  // guarded by sources_mu
  static auto* s = new std::vector<std::function<int64_t()>>();
  return *s;
}

// 0.0005 s doubling up to 4.096 s; made on first use.
const pc::Histogram::BucketBoundaries& Buckets() {
  // The last of the 14 bounds is 0.0005 * 2^13 = 4.096. A longer duration, such as 5 s, counts
  // only in the +Inf bucket that the library adds.
  static const auto* b = [] {
    auto* out = new pc::Histogram::BucketBoundaries();
    double v = 0.0005;
    for (int i = 0; i < 14; ++i, v *= 2) out->push_back(v);
    return out;
  }();
  return *b;
}

// Joins the non-empty parts with '_'. An empty `sub` leaves no double underscore: "morvex", "",
// "http_total" gives "morvex_http_total".
std::string Name(std::string_view ns, std::string_view sub, std::string_view name) {
  std::string out;
  for (auto part : {ns, sub, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Splits the header at commas and lets the first gzip entry decide. "deflate, gzip;q=0.8" gives
// true, "gzip;q=0" gives false, and an empty header or a bare "*" gives false.
bool AcceptsGzip(std::string_view h) {
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view item = h.substr(0, comma);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // string again and the loop would not end.
    h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding.size() != 4 || strncasecmp(coding.data(), "gzip", 4) != 0) continue;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    // The weight is copied into a std::string because strtod needs a terminated string. Text that
    // is no number parses as 0 and so counts as a refusal.
    size_t q = params.find("q=");
    if (q != std::string_view::npos &&
        std::strtod(std::string(params.substr(q + 2)).c_str(), nullptr) <= 0) {
      return false;
    }
    return true;
  }
  return false;
}

// Compresses `in` with a single deflate call. On false, `out` may hold a partial stream, so the
// caller must use it only on true.
bool Gzip(std::string_view in, std::string& out) {
  z_stream zs{};
  // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer instead of
  // its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // deflateBound gives the worst-case size, which lets one call with Z_FINISH reach the end of the
  // stream without a loop that grows the buffer.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

// The bytes of a multi-byte UTF-8 character fall outside all three ranges, so "分享" becomes empty
// while "share_srv-2" becomes "sharesrv2".
std::string valid(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// The filtered subsystem is used twice, inside the metric names and as the `server` label. `ns`
// goes into the names unfiltered, so it must already be valid there.
void Init(std::string_view ns, std::string_view subsystem, std::string_view mode,
          std::string_view host) {
  std::string sub = valid(subsystem);
  std::call_once(once, [&] {
    auto* st = new State();
    st->server = sub;
    st->mode = mode;
    st->host = host;
    st->registry = std::make_shared<pc::Registry>();
    auto& reg = *st->registry;
    try {
      st->httpTotal = &pc::BuildCounter()
                           .Name(Name(ns, sub, "http_total"))
                           .Help(
                               "http 请求总数量; server-服务名称, mode-运行模式, code-http code, "
                               "handler-请求名, "
                               "host-主机ip")
                           .Register(reg);
      st->rpcTotal = &pc::BuildCounter()
                          .Name(Name(ns, sub, "RPC_total"))
                          .Help(
                              "RPC 请求总数量; server-服务名称, mode-运行模式, method-方法名, "
                              "status-处理结果, "
                              "host-主机ip")
                          .Register(reg);
      st->httpDur = &pc::BuildHistogram()
                         .Name(Name(ns, sub, "http_duration"))
                         .Help(
                             "请求延迟，单位s; server-服务名称, mode-运行模式, method-方法名, "
                             "handler-请求名, "
                             "host-主机ip")
                         .Register(reg);
      st->rpcDur = &pc::BuildHistogram()
                        .Name(Name(ns, sub, "RPC_duration"))
                        .Help(
                            "请求延迟，单位s; server-服务名称, mode-运行模式, method-方法名, "
                            "status-处理结果, "
                            "host-主机ip")
                        .Register(reg);
      // The fixed labels sit on the family, so the empty Add makes its one series and later code
      // needs just this pointer.
      st->routineCnt =
          &pc::BuildGauge()
               .Name(Name(ns, sub, "routines"))
               .Help("当前任务数量; server-服务名称, mode-运行模式, host-主机ip")
               .Labels({{"server", st->server}, {"mode", st->mode}, {"host", st->host}})
               .Register(reg)
               .Add({});
    } catch (const std::exception& e) {
      // An exception leaving the lambda would keep `once` unset and let a later Init run again.
      // Aborting ends the process before it can serve with some families missing.
      std::fprintf(stderr, "prometheus: register metrics: %s\n", e.what());
      std::abort();
    }
    // Assigned last, so code that runs after Init finds the registry and the families set.
    state = st;
  });
}

namespace {

// A per-thread memo of the series already made, by their label values:
// Family::Add builds a label map, hashes it and takes the family's lock on
// every call, while a series, once made, lives as long as its family (no
// series is ever removed). At most kMaxMemo entries per thread and family;
// further label sets go through Family::Add each time.
template <typename M>
class SeriesMemo {
 public:
  static constexpr size_t kMaxMemo = 256;

  // The series of the label values `parts` (each written as its length and
  // bytes, so no two lists of values share a key), made by `make` on a miss.
  template <typename Make>
  M& Get(std::initializer_list<std::string_view> parts, Make&& make) {
    // The lengths keep close label lists apart: {"201", "PUT"} becomes "3:2013:PUT" and {"20",
    // "1PUT"} becomes "2:204:1PUT", though both would join to "201PUT".
    key_.clear();
    for (auto p : parts) {
      key_ += std::to_string(p.size());
      key_ += ':';
      key_ += p;
    }
    if (auto it = series_.find(key_); it != series_.end()) return *it->second;
    M& m = make();
    // Past the cap the pointer is not stored, but counts stay right: Family::Add returns the
    // existing series for labels it already knows.
    if (series_.size() < kMaxMemo) series_.emplace(key_, &m);
    return m;
  }

 private:
  std::string key_;  // reused for every lookup
  std::unordered_map<std::string, M*> series_;
};

// Labels is a sorted map, so the order written here does not matter; the exposition lists code,
// handler, host, method, mode, server.
pc::Labels HttpLabels(const State& st, std::string_view code, std::string_view method,
                      std::string_view path) {
  return {{"server", st.server},          {"mode", st.mode},
          {"code", std::string(code)},    {"method", std::string(method)},
          {"handler", std::string(path)}, {"host", st.host}};
}

pc::Labels RpcLabels(const State& st, std::string_view method, std::string_view status) {
  return {{"server", st.server},
          {"mode", st.mode},
          {"method", std::string(method)},
          {"status", std::string(status)},
          {"host", st.host}};
}

}  // namespace

void IncHTTPTotal(std::string_view code, std::string_view method, std::string_view path) {
  State* st = state;
  if (st == nullptr) return;
  // Each recording function has its own memo, so the key needs no metric name, and being
  // thread-local it needs no lock.
  thread_local SeriesMemo<pc::Counter> memo;
  memo.Get(
          {code, method, path},
          [&]() -> pc::Counter& { return st->httpTotal->Add(HttpLabels(*st, code, method, path)); })
      .Increment();
}

void ObserveHttpDuration(std::string_view code, std::string_view method, std::string_view path,
                         double v) {
  State* st = state;
  if (st == nullptr) return;
  thread_local SeriesMemo<pc::Histogram> memo;
  memo.Get({code, method, path},
           [&]() -> pc::Histogram& {
             // The bounds matter only when the series is created; an existing one keeps those it
             // has.
             return st->httpDur->Add(HttpLabels(*st, code, method, path), Buckets());
           })
      .Observe(v);
}

void IncRPCTotal(std::string_view method, std::string_view status) {
  State* st = state;
  if (st == nullptr) return;
  thread_local SeriesMemo<pc::Counter> memo;
  memo.Get({method, status},
           [&]() -> pc::Counter& { return st->rpcTotal->Add(RpcLabels(*st, method, status)); })
      .Increment();
}

void ObserveRPCDuration(std::string_view method, std::string_view status, double v) {
  State* st = state;
  if (st == nullptr) return;
  thread_local SeriesMemo<pc::Histogram> memo;
  memo.Get({method, status},
           [&]() -> pc::Histogram& {
             return st->rpcDur->Add(RpcLabels(*st, method, status), Buckets());
           })
      .Observe(v);
}

void AddRoutineSource(std::function<int64_t()> count) {
  std::lock_guard lock(sources_mu);
  Sources().push_back(std::move(count));
}

int64_t RoutineCount() {
  int64_t n = task::LiveTasks() + task::OutsideThreadCount();
  std::lock_guard lock(sources_mu);
  // The sources run with sources_mu held, so a source must not call AddRoutineSource or
  // RoutineCount: the mutex is not recursive.
  for (const auto& f : Sources()) n += f();
  return n;
}

web::HandlerFunc Handler() {
  // `state` is read on each request, not when the handler is made, so a route may be set up before
  // Init.
  return [](web::Context& c) {
    State* st = state;
    if (st == nullptr) {
      c.String(503, "metrics not initialised");
      return;
    }
    std::call_once(st->scrape_once, [st] {
      st->scrapes = &pc::BuildCounter()
                         .Name("metric_handler_requests_total")
                         .Help("Total number of scrapes by HTTP status code.")
                         .Register(*st->registry);
      // Creating the three series up front makes them show as 0 in the first scrape instead of
      // being absent.
      for (const char* code : {"200", "500", "503"}) st->scrapes->Add({{"code", code}});
      st->scrapes_in_flight = &pc::BuildGauge()
                                   .Name("metric_handler_requests_in_flight")
                                   .Help("Current number of scrapes being served.")
                                   .Register(*st->registry)
                                   .Add({});
    });
    // Raised before Collect, so a scrape counts itself and a lone one reports 1.
    st->scrapes_in_flight->Increment();
    // The gauge holds no running value; it has to be set before Collect or the text would show the
    // count of an earlier scrape.
    st->routineCnt->Set(static_cast<double>(RoutineCount()));
    std::ostringstream os;
    int code = 200;
    try {
      pc::TextSerializer().Serialize(os, st->registry->Collect());
    } catch (const std::exception&) {
      code = 500;
    }
    std::string text = os.str();
    // If compression fails, the plain text goes out without a Content-Encoding header.
    if (code == 200 && AcceptsGzip(c.Header("Accept-Encoding"))) {
      std::string z;
      if (Gzip(text, z)) {
        c.SetHeader("Content-Encoding", "gzip");
        text = std::move(z);
      }
    }
    // Set for plain replies too, since a cache must know that the body depends on the request
    // header.
    c.SetHeader("Vary", "Accept-Encoding");
    if (code == 200) {
      c.Data(200, "text/plain; version=0.0.4; charset=utf-8", text);
    } else {
      c.String(500, "error gathering metrics");
    }
    st->scrapes_in_flight->Decrement();
    // Counted after the text was made, so a scrape shows up in the total only from the next scrape
    // on.
    st->scrapes->Add({{"code", std::to_string(code)}}).Increment();
  };
}

}  // namespace sharesrv::prometheus
