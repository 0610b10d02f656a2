#pragma once
// The HTTP GET of the configuration-centre client.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "libs/errors/error.h"

namespace sarnic {

class Requester {
 public:
  virtual ~Requester() = default;
  // The body of a 200 reply. 304 and every other status below 500 except
  // 3xx give no body and no error (nothing to read); 5xx and redirections
  // are failures, as are transport errors and the time-out. Called from one
  // thread at a time.
  virtual errors::Result<std::string> Request(const std::string& url) = 0;
  // Ends a request in flight and makes every later one fail at once;
  // callable from any thread.
  virtual void Cancel() = 0;
};

// Replies larger than this are refused.
inline constexpr size_t kMaxBody = 64u << 20;

// A plain GET with the time-out covering the whole exchange; redirections
// are not followed, no proxy from the environment is used.
std::unique_ptr<Requester> NewHTTPRequester(std::chrono::milliseconds timeout);

}  // namespace sarnic
