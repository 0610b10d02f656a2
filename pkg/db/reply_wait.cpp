#include "pkg/db/reply_wait.h"

#include <ma_pvio.h>

#include <cerrno>
#include <mutex>

namespace sharesrv::db::detail {
namespace {

// The connection whose call runs on this thread now, if gated.
thread_local ReplyWait* t_current = nullptr;

// The socket transport's own methods, and the copy with the gated pair.
// Set once, at the first gated connection.
const PVIO_METHODS* g_socket = nullptr;
PVIO_METHODS g_gated;

ssize_t GatedRead(MARIADB_PVIO* pvio, uchar* buffer, size_t length) {
  if (ReplyWait* w = t_current; w != nullptr && w->wrote) {
    w->wrote = false;
    errno = EAGAIN;  // the connector then waits for reading
    return -1;
  }
  return g_socket->async_read(pvio, buffer, length);
}

ssize_t GatedWrite(MARIADB_PVIO* pvio, const uchar* buffer, size_t length) {
  ssize_t n = g_socket->async_write(pvio, buffer, length);
  if (n > 0) {
    if (ReplyWait* w = t_current) w->wrote = true;
  }
  return n;
}

}  // namespace

bool ReplyWait::Install(MYSQL* m) {
  MARIADB_PVIO* pvio = m->net.pvio;
  if (pvio == nullptr || pvio->type != PVIO_TYPE_SOCKET || pvio->ctls != nullptr ||
      pvio->methods == nullptr || pvio->methods->async_read == nullptr ||
      pvio->methods->async_write == nullptr) {
    return false;
  }
  static std::once_flag once;
  std::call_once(once, [pvio] {
    g_socket = pvio->methods;
    g_gated = *pvio->methods;
    g_gated.async_read = GatedRead;
    g_gated.async_write = GatedWrite;
  });
  if (pvio->methods != g_socket) return false;
  pvio->methods = &g_gated;
  return true;
}

ReplyWait::Scope::Scope(ReplyWait* state) : prev_(t_current) {
  t_current = state;
}

ReplyWait::Scope::~Scope() {
  t_current = prev_;
}

}  // namespace sharesrv::db::detail
