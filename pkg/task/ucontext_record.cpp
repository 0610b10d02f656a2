// Sanitizer builds switch stacks with Boost.Context's ucontext back-end,
// whose per-thread record of the running fiber lives in a library built for
// that back-end; Debian's library is built for the assembly one, so the
// record is defined here. Compiled only with BOOST_USE_UCONTEXT.
#include <boost/context/fiber.hpp>

#include <cstddef>

namespace boost::context::detail {

namespace {
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t record_users = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (record_users++ == 0) current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--record_users == 0) {
    delete current_record;
    current_record = nullptr;
  }
}

// Not inlined: a fiber that resumes on another thread must read that
// thread's record, not an address computed before it was suspended.
__attribute__((noinline)) fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record_initializer initializer;
  return current_record;
}

}  // namespace boost::context::detail
