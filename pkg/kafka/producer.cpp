#include "pkg/kafka/producer.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <system_error>

#include "pkg/log/log.h"
#include "pkg/task/fd_edges.h"
#include "pkg/task/outside.h"
#include "pkg/task/sync.h"
#include "pkg/waits/waits.h"

namespace sharesrv::kafka {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  Delivery where;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// One message waiting for its delivery report. The client holds a heap copy
// of the shared pointer as the message's opaque and frees it in the report,
// so a sender that gave up waiting leaves nothing dangling.
// The report arrives on the client's poller thread; setting `done` wakes
// the sender (a task is resumed on its own runtime, never on the poller).
struct Pending {
  Outcome outcome;  // written before done is set
  task::Event done;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(m->_private);
  if (pending == nullptr) return;
  // The client marks an unknown offset with its own sentinel (-1001, as
  // when the broker does not answer); callers see -1 for it, as documented.
  const int64_t offset = m->offset < 0 ? -1 : m->offset;
  (*pending)->outcome = Outcome{{m->partition, offset}, m->err};
  (*pending)->done.Set();
  delete pending;
}

void OnLog(const rd_kafka_t*, int level, const char* facility, const char* text) {
  // Syslog levels.
  if (level <= 3) {
    log::Errorw("kafka client", "facility", facility, "text", text);
  } else if (level == 4) {
    log::Warnw("kafka client", "facility", facility, "text", text);
  } else if (level <= 6) {
    log::Infow("kafka client", "facility", facility, "text", text);
  } else {
    log::Debugw("kafka client", "facility", facility, "text", text);
  }
}

}  // namespace

errors::Result<std::unique_ptr<SyncProducer>> NewSyncProducer(
    const std::vector<std::string>& brokers, const Config& config) {
  auto [props, err] = BuildProperties(brokers, config);
  if (err) return {nullptr, err};

  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof(errstr)) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, errors::Errorf("kafka: {}", errstr)};
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_log_cb(conf, OnLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return {nullptr, errors::Errorf("kafka: {}", errstr)};
  }

  auto metadata_timeout = config.metadata_timeout > 0ms ? config.metadata_timeout : 5000ms;
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t merr =
      rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(metadata_timeout.count()));
  if (merr != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_destroy(rk);
    return {nullptr,
            errors::Errorf("kafka: brokers {} did not answer: {}",
                           fmt::format("{}", fmt::join(brokers, ",")), rd_kafka_err2str(merr))};
  }
  rd_kafka_metadata_destroy(md);

  auto message_timeout = config.message_timeout > 0ms ? config.message_timeout : 5000ms;
  try {
    std::unique_ptr<SyncProducer> p(new SyncProducer(rk, message_timeout + 5s, config.runtime));
    return {std::move(p), errors::Error()};
  } catch (const std::system_error& e) {
    rd_kafka_destroy(rk);
    return {nullptr, errors::Errorf("kafka: cannot start the delivery thread: {}", e.what())};
  }
}

// Serves the client's main queue on a runtime's event loop: the client
// writes a byte to a pipe when a report is queued, and the pipe's standing
// registration with the loop (each signal an edge, nothing re-armed per
// signal) drains it and polls without waiting. A slow timer polls as well,
// in case a signal was coalesced away. The timer's handler holds this;
// Stop makes both leave the client alone before it is destroyed.
struct SyncProducer::LoopPoller : std::enable_shared_from_this<LoopPoller> {
  static constexpr auto kBackstop = 200ms;

  LoopPoller(boost::asio::io_context& io, int read_fd) : pipe_fd(read_fd), backstop(io) {}
  ~LoopPoller() {
    edges.reset();  // before the pipe closes
    ::close(pipe_fd);
  }

  // False when the pipe cannot be watched. `io` is the loop's own.
  bool Start(rd_kafka_t* client, std::shared_ptr<boost::asio::io_context> io) {
    {
      std::lock_guard lk(mu);
      rk = client;
    }
    // On the loop, under the registration's lock: drains the signals (an
    // edge comes only for bytes written after the drain) and serves once.
    auto [e, err] = task::FdEdges::Register(std::move(io), pipe_fd, [this](int) {
      char buf[64];
      while (::read(pipe_fd, buf, sizeof buf) > 0) {
      }
      (void)Serve();
    });
    if (err) return false;
    edges = std::move(e);
    ArmBackstop();
    return true;
  }

  void ArmBackstop() {
    backstop.expires_after(kBackstop);
    backstop.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->Serve()) self->ArmBackstop();
    });
  }

  // Polls once without waiting; false once stopped.
  bool Serve() {
    std::lock_guard lk(mu);
    if (rk == nullptr) return false;
    rd_kafka_poll(rk, 0);  // the reports only wake their senders
    return true;
  }

  // After it returns no handler touches the client. The timer's wait ends
  // with the loop (or when it next fires). The registration goes now: it
  // holds the loop, whose timer holds this.
  void Stop() {
    {
      std::lock_guard lk(mu);
      rk = nullptr;
    }
    edges.reset();  // not under mu, which its callback takes
  }

  const int pipe_fd;
  std::mutex mu;
  rd_kafka_t* rk = nullptr;  // guarded by mu
  boost::asio::steady_timer backstop;
  // Last, so that it goes first: its callback uses the members above.
  std::unique_ptr<task::FdEdges> edges;
};

SyncProducer::SyncProducer(rd_kafka_t* rk, std::chrono::milliseconds wait_limit,
                           task::Runtime* runtime)
    : rk_(rk), wait_limit_(wait_limit) {
  int fds[2];
  if (runtime != nullptr && ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    std::shared_ptr<boost::asio::io_context> io = runtime->SharedIo();
    auto loop = std::make_shared<LoopPoller>(*io, fds[0]);
    rd_kafka_queue_t* main = rd_kafka_queue_get_main(rk_);
    rd_kafka_queue_io_event_enable(main, fds[1], "1", 1);
    rd_kafka_queue_destroy(main);
    if (loop->Start(rk_, std::move(io))) {
      loop_ = std::move(loop);
      write_fd_ = fds[1];
      return;
    }
    main = rd_kafka_queue_get_main(rk_);
    rd_kafka_queue_io_event_enable(main, -1, nullptr, 0);
    rd_kafka_queue_destroy(main);
    loop.reset();  // closes the read end
    ::close(fds[1]);
  }
  poller_ = std::thread([this] {
    task::OutsideThread outside("kafka poller");
    while (!stop_polling_.load(std::memory_order_acquire)) rd_kafka_poll(rk_, 100);
  });
}

SyncProducer::~SyncProducer() {
  Close();
}

errors::Result<Delivery> SyncProducer::Send(const Message& m) {
  std::optional<std::string_view> key;
  if (m.key) key = *m.key;
  return Send(m.topic, key, m.value, m.partition);
}

errors::Result<Delivery> SyncProducer::Send(std::string_view topic,
                                            std::optional<std::string_view> key,
                                            std::string_view value, int32_t partition) {
  waits::Timer timer(waits::Kind::kKafka);
  auto pending = std::make_shared<Pending>();
  auto* opaque = new std::shared_ptr<Pending>(pending);
  const std::string topic_name(topic);
  // A present but empty value or key stays empty rather than null.
  void* payload = const_cast<char*>(value.empty() ? "" : value.data());
  void* key_data = key ? const_cast<char*>(key->empty() ? "" : key->data()) : nullptr;
  const size_t key_size = key ? key->size() : 0;
  rd_kafka_resp_err_t err;
  {
    std::shared_lock lk(mu_);
    if (closed_) {
      delete opaque;
      return {Delivery{}, ErrClosed};
    }
    err = rd_kafka_producev(
        rk_, RD_KAFKA_V_TOPIC(topic_name.c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_VALUE(payload, value.size()),
        RD_KAFKA_V_KEY(key_data, key_size), RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    delete opaque;
    return {Delivery{}, errors::Errorf("kafka: {}", rd_kafka_err2str(err))};
  }
  if (!pending->done.WaitUntil(task::Clock::now() + wait_limit_)) {
    return {Delivery{}, errors::New("kafka: no delivery report in time")};
  }
  const Outcome& out = pending->outcome;
  if (out.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return {out.where, errors::Errorf("kafka: {}", rd_kafka_err2str(out.err))};
  }
  return {out.where, errors::Error()};
}

void SyncProducer::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  rd_kafka_flush(rk_, 2000);
  // Whatever is left fails now, so that no sender waits on a client that is
  // going away; the flush serves those reports.
  rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_flush(rk_, 500);
  stop_polling_.store(true, std::memory_order_release);
  rd_kafka_yield(rk_);  // wakes the poller at once
  if (poller_.joinable()) poller_.join();
  if (loop_) {
    loop_->Stop();
    rd_kafka_queue_t* main = rd_kafka_queue_get_main(rk_);
    rd_kafka_queue_io_event_enable(main, -1, nullptr, 0);
    rd_kafka_queue_destroy(main);
  }
  rd_kafka_destroy(rk_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

}  // namespace sharesrv::kafka
