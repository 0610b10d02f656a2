#pragma once
// A stand-in for the prop service, for tests and the local stack. It
// listens on 127.0.0.1, speaks the prop frames, answers actions (ids 4000
// and 4001) with a scripted code (0 unless set), echoes keep-alives, and
// records what it received. Scripts can delay or withhold replies, stop
// echoing, close connections, answer in batches in reverse order, and send
// replies split into chunks or compressed, or send raw bytes.
//
//   testing::PropServer srv;
//   ASSERT_FALSE(srv.Start());
//   cfg.Addr = srv.Addr();
//   srv.SetCode(7);
//
// Methods may be called from any thread; the server runs its own loop
// thread until Stop or destruction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::testing {

// One action the server received, as it was laid out in the body.
struct ReceivedAction {
  uint16_t message_id = 0;
  uint32_t user_id = 0;
  uint32_t count = 0;
  std::vector<std::string> ext;  // the three ext fields, zeros trimmed
  std::string op_type;           // zeros trimmed
  std::string request_id;
  uint8_t options = 0;
  std::optional<uint32_t> hall_id;
  std::string session;                               // 16 raw bytes for session requests
  std::vector<std::pair<int32_t, int64_t>> entries;  // in body order
  std::string body;                                  // the whole unpacked body
};

enum class ReplyForm {
  kPlain,       // one packed frame, as the client sends
  kSplit,       // chunks of 16 bytes with trailers
  kCompressed,  // zlib-compressed body, not substituted or masked
};

class PropServer {
 public:
  PropServer();
  ~PropServer();
  PropServer(const PropServer&) = delete;
  PropServer& operator=(const PropServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port).
  errors::Error Start(int port = 0);
  void Stop();
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Script. Code of every reply; entries of every reply (default: the
  // request's own entries); delay before each reply.
  void SetCode(int8_t code);
  void SetReplyEntries(std::optional<std::vector<std::pair<int32_t, int64_t>>> entries);
  void SetDelay(std::chrono::milliseconds d);
  // Replies to actions are withheld (true) or sent (false).
  void SetSilent(bool silent);
  // Keep-alives are echoed (true, default) or ignored.
  void SetEchoKeepAlive(bool echo);
  // Holds every reply (true) until Release(), as a peer still at work.
  void SetHold(bool hold);
  // Sends the held replies now, newest first.
  void Release();
  // Holds replies until `n` actions wait (or 20 ms passed since the first
  // one held), then answers them in reverse order (0: answer each at once).
  void SetBatch(size_t n);
  void SetReplyForm(ReplyForm form);
  // Replaces the reply body builder (for truncated or odd replies).
  void SetReplyBody(std::function<std::string(const ReceivedAction&)> build);

  // Closes every open connection.
  void CloseConnections();
  // Sends raw bytes on every open connection (accepted ones: wait for
  // Connections() first).
  void SendRaw(const std::string& bytes);

  // Records: the last testkit::Recent<>::kDefaultKeep actions and
  // keep-alive bodies, oldest first, and counts of all received.
  std::vector<ReceivedAction> Actions() const;
  size_t ActionCount() const;
  int KeepAlives() const;
  // The (unpacked) bodies of the last keep-alives received, in order.
  std::vector<std::string> KeepAliveBodies() const;
  int Connections() const;  // accepted so far
  // Waits until `pred` holds or `timeout` passes; returns pred().
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The standard reply body: 4 zero bytes, entry count, request id in 36
// bytes, code, entries (id, 8 zero bytes, value).
std::string BuildReplyBody(const std::string& request_id, int8_t code,
                           const std::vector<std::pair<int32_t, int64_t>>& entries);

}  // namespace sharesrv::testing
