#pragma once
// What a connection has read and not yet used, and the body type the
// request parser fills: both grow to what has arrived plus at most one
// read chunk, never to what the peer announces. A peer that announces a
// 1 MiB body and sends it one byte a second holds a few bytes, not 1 MiB
// (Beast's string_body reserves the announced Content-Length at once).
//
// The price is more copies for a large body: past one chunk each growth
// adds a chunk, so a 1 MiB body is copied about 64 times in all (some
// 32 MiB, a few milliseconds); this service's bodies are a few hundred
// bytes.
//
//   ReadBuffer in;
//   size_t n = sock.read_some(asio::buffer(in.Prepare(want), want), ec);
//   in.Commit(n);
//   size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
//   in.Consume(used);

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace sharesrv::web {

// The most one read takes from a socket, and the most a buffer's capacity
// exceeds what it holds.
inline constexpr size_t kReadChunk = 16 << 10;

// The capacity a buffer of capacity `cap` grows to so that it holds
// `need` bytes: `cap` when they fit, else `need` plus up to one chunk
// (doubling while small).
constexpr size_t CapacityFor(size_t cap, size_t need) {
  if (need <= cap) return cap;
  return need + (need < kReadChunk ? need : kReadChunk);
}

// A byte buffer whose growth follows CapacityFor. Not thread-safe.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&&) noexcept;
  ReadBuffer& operator=(ReadBuffer&&) noexcept;

  const char* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {p_.get(), size_}; }

  // Room for `n` more bytes, at the end; Commit says how many were written.
  char* Prepare(size_t n);
  void Commit(size_t n) { size_ += n; }
  void Append(const void* p, size_t n);
  // Drops the first `n` bytes.
  void Consume(size_t n);
  // Keeps what is held in a buffer of just its size (none when empty).
  void Shrink();

 private:
  std::unique_ptr<char[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A Beast body type read into a ReadBuffer. Reading only: messages with it
// are converted before anything writes them.
struct BufferBody {
  using value_type = ReadBuffer;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The announced length is the peer's word only: nothing is reserved
    // for it. The parser's body limit bounds what comes.
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        body_.Append(b.data(), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace sharesrv::web
