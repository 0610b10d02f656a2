/*
 * Turns message bodies into their wire form and back, with the header recording what was done.
 * PackBody takes the requested steps from Flag, clears the compress bit when that step does not
 * pay, and leaves in Mask the value from which UnpackByHeader rolls the mask backwards.
 */
#include "plinto/prop/pack.h"

#include <zlib.h>

#include <atomic>
#include <mutex>

#include "libs/utils/rand.h"
#include "plinto/prop/mix_tables.h"
#include "plinto/protocol/wire.h"

namespace plinto::prop {
namespace {

std::mutex mask_mu;
std::function<uint8_t()> mask_source;  // guarded by mask_mu
std::atomic<bool> mask_overridden{false};

// The atomic flag spares the normal path the lock. mask_source is tested again under the lock
// because it may have been cleared since; it runs with mask_mu held, so it must not call
// SetMaskSourceForTest.
uint8_t DrawMask() {
  if (mask_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(mask_mu);
    if (mask_source) return mask_source();
  }
  return static_cast<uint8_t>(libs::utils::RandInt(0, 256));
}

}  // namespace

void SetMaskSourceForTest(std::function<uint8_t()> source) {
  std::lock_guard lock(mask_mu);
  // Must come before the move, which leaves source in an unspecified state.
  mask_overridden.store(static_cast<bool>(source), std::memory_order_release);
  mask_source = std::move(source);
}

std::string ZlibCompress(std::string_view src) {
  z_stream zs{};
  deflateInit(&zs, 0);
  std::string out(deflateBound(&zs, src.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
  zs.avail_in = static_cast<uInt>(src.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

errors::Result<std::string> ZlibUnCompress(std::string_view src, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {{}, errors::New("zlib: cannot start inflater")};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
  zs.avail_in = static_cast<uInt>(src.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof(chunk) - zs.avail_out;
    // Checked before appending, so out never grows past limit and a huge expansion is stopped
    // within one chunk.
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return {{}, errors::Errorf("inflated body exceeds {} bytes", limit)};
    }
    out.append(chunk, got);
    if (rc == Z_STREAM_END) break;
    // No progress with no input left means the stream was cut before its end marker.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return {{}, protocol::ErrUnexpectedEOF};
    }
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : "corrupt input";
      inflateEnd(&zs);
      return {{}, errors::New("zlib: " + msg)};
    }
  }
  inflateEnd(&zs);
  return {std::move(out), errors::Error{}};
}

void PackBody(std::string& body, MsgHeader& header) {
  if (header.Len == 0) header.Len = MsgHeaderLength;
  if (header.Offset == 0) header.Offset = MsgHeaderLength;
  if (header.Flag & MsgHeaderFlagFilled) return;
  header.Flag |= MsgHeaderFlagFilled;
  if (body.empty()) return;
  if (header.Flag & MsgHeaderFlagCompress) {
    std::string z = ZlibCompress(body);
    if (z.size() < body.size()) {
      body = std::move(z);
    } else {
      // Stored blocks add framing, so 100 bytes become 111. The raw body is kept, and the cleared
      // bit stops the reader from inflating it.
      header.Flag &= static_cast<uint8_t>(~MsgHeaderFlagCompress);
    }
  }
  if (header.Flag & MsgHeaderFlagEncode) {
    for (auto& c : body) c = static_cast<char>(PackMixTable[static_cast<uint8_t>(c)]);
  }
  if (header.Flag & MsgHeaderFlagMask) {
    uint8_t m = DrawMask();
    // The mask changes with each index. Start mask 0x10 and three bytes use 0x10, 0x10, 0x11 and
    // leave 0x13, which goes into the header in place of the start mask.
    for (size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>(static_cast<uint8_t>(body[i]) ^ m);
      m = static_cast<uint8_t>(m ^ (i & 0xFF));
    }
    header.Mask = m;
  }
  header.Len = static_cast<uint16_t>(header.Len + body.size());
}

errors::Error UnpackByHeader(MsgHeader& header, std::string& body) {
  if (!(header.Flag & MsgHeaderFlagFilled)) return {};
  if (header.Flag & MsgHeaderFlagMask) {
    // Runs from the last byte because Mask holds the final value: 0x13 ^ 2 gives 0x11 for byte 2,
    // then 0x10 and 0x10. Mask ends as the start mask while Filled stays set, so unpack a body
    // once.
    for (size_t i = body.size(); i-- > 0;) {
      uint8_t m = static_cast<uint8_t>(header.Mask ^ (i & 0xFF));
      body[i] = static_cast<char>(static_cast<uint8_t>(body[i]) ^ m);
      header.Mask = m;
    }
  }
  if (header.Flag & MsgHeaderFlagEncode) {
    for (auto& c : body) c = static_cast<char>(~UnpackMixTable[static_cast<uint8_t>(c)]);
  }
  if (header.Flag & MsgHeaderFlagCompress) {
    auto [plain, err] = ZlibUnCompress(body);
    if (err) return err;
    body = std::move(plain);
  }
  return {};
}

}  // namespace plinto::prop
