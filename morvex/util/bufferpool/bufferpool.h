#pragma once
// A concurrent pool of growable byte buffers. Frame writers take a buffer,
// append a whole frame to it, write it with one call and give it back, so the
// hot paths do not allocate per frame.
//
//   auto buf = pool.Get();
//   AppendFrame(*buf, msg);
//   socket.write(*buf);
//   pool.Put(std::move(buf));
//
// Get and Put may be called from any thread. What the pool keeps is bounded:
// a buffer that grew beyond kMaxKeptCapacity (1 MiB) is released instead of
// kept, and so is any buffer that would take the pool past kMaxKept (4,096)
// buffers or kMaxKeptBytes (32 MiB) of buffer capacity in all. A burst of
// large frames therefore does not pin its memory for the life of the
// process.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvex::bufferpool {

using Buffer = std::string;

class Pool {
 public:
  static constexpr size_t kMaxKept = 4096;
  static constexpr size_t kMaxKeptCapacity = 1 << 20;
  static constexpr size_t kMaxKeptBytes = 32 << 20;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An empty buffer: a kept one when there is one, else a new one.
  std::unique_ptr<Buffer> Get();

  // Empties the buffer and keeps it for a later Get. A null buffer is ignored.
  void Put(std::unique_ptr<Buffer> buf);

  // How many buffers are kept now, and their capacity in bytes.
  size_t Kept() const;
  size_t KeptBytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;  // guarded by mu_
  size_t kept_bytes_ = 0;                      // guarded by mu_
};

// The framework's shared pool: the server's writes, the client's sends and the
// prop-service client take their frame buffers from it. Made on first use; it
// holds only memory, so it needs no start or stop.
Pool& DefaultPool();

}  // namespace morvex::bufferpool
