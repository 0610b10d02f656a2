#include "pkg/redis/reply_reader.h"

#include <algorithm>
#include <new>

namespace sharesrv::redis {
namespace {

// Room reserved up front for an array, whatever its announced length.
constexpr size_t kReserveElements = 64;

// The Reply that the value of `task` is to fill: the slot for a top value,
// else the next element of the enclosing array. Elements arrive in order;
// anything else is refused (null), which the reader reports as an error.
Reply* Place(const redisReadTask* task) {
  if (task->parent == nullptr) {
    auto* slot = static_cast<Reply*>(task->privdata);
    *slot = Reply{};
    return slot;
  }
  auto* parent = static_cast<Reply*>(task->parent->obj);
  if (parent == nullptr || parent->type != Reply::Type::Array || task->idx < 0 ||
      static_cast<size_t>(task->idx) != parent->elements.size()) {
    return nullptr;
  }
  // Appending never moves an array still being filled: those are each the
  // last element of their parent, and only the innermost one grows.
  return &parent->elements.emplace_back();
}

// Allocation failures become null, which the reader turns into its
// out-of-memory error: no exception may cross the C library.
template <typename Fill>
void* Build(const redisReadTask* task, Fill&& fill) {
  try {
    Reply* r = Place(task);
    if (r != nullptr) fill(*r);
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  return Build(task, [&](Reply& r) {
    switch (task->type) {
      case REDIS_REPLY_STATUS:
        r.type = Reply::Type::Status;
        break;
      case REDIS_REPLY_ERROR:
        r.type = Reply::Type::Error;
        break;
      default:
        r.type = Reply::Type::String;
        break;
    }
    r.str.assign(str, len);
  });
}

void* CreateArray(const redisReadTask* task, int elements) {
  return Build(task, [&](Reply& r) {
    r.type = Reply::Type::Array;
    r.elements.reserve(std::clamp<size_t>(elements < 0 ? 0 : elements, 0, kReserveElements));
  });
}

void* CreateInteger(const redisReadTask* task, long long value) {
  return Build(task, [&](Reply& r) {
    r.type = Reply::Type::Integer;
    r.integer = value;
  });
}

void* CreateNil(const redisReadTask* task) {
  return Build(task, [](Reply& r) { r.type = Reply::Type::Nil; });
}

// Called for a top value only (a finished reply nobody took, or a partial
// one dropped on an error); elements belong to their array.
void FreeObject(void* obj) {
  *static_cast<Reply*>(obj) = Reply{};
}

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                        FreeObject};

}  // namespace

void BuildRepliesInto(redisReader* reader, Reply* slot) {
  reader->fn = &kFunctions;
  reader->privdata = slot;
}

}  // namespace sharesrv::redis
