#include "pkg/log/stack.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#if SHARESRV_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <execinfo.h>
#endif

namespace sharesrv::log {
namespace {

#if SHARESRV_HAVE_LIBBACKTRACE

std::string Demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The logger's own frames, left out at the top of the stack.
bool IsLoggerFrame(std::string_view function) {
  return function.starts_with("sharesrv::log::detail::") ||
         function.starts_with("void sharesrv::log::Fatal<") ||
         function.starts_with("sharesrv::log::CaptureStack");
}

struct Frames {
  backtrace_state* state;
  std::string out;
  bool at_top = true;
};

void OnError(void*, const char*, int) {}  // a frame without information still prints its pc

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* f = static_cast<Frames*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  std::string name;
  if (function != nullptr) {
    name = Demangle(function);
  } else {
    // No debug information here: the symbol table may still name it.
    backtrace_syminfo(f->state, pc, OnSymbol, OnError, &name);
  }
  if (f->at_top && IsLoggerFrame(name)) return 0;
  f->at_top = false;
  if (!f->out.empty()) f->out += '\n';
  if (name.empty()) {
    fmt::format_to(std::back_inserter(f->out), "{:#x}", pc);
  } else {
    f->out += name;
  }
  if (file != nullptr) fmt::format_to(std::back_inserter(f->out), "\n\t{}:{}", file, line);
  return 0;
}

#endif

}  // namespace

std::string CaptureStack() {
#if SHARESRV_HAVE_LIBBACKTRACE
  // Made once, on the first fatal entry; libbacktrace keeps it for the process.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, OnError, nullptr);
  if (state == nullptr) return {};
  Frames frames{state, {}, true};
  backtrace_full(state, 0, OnFrame, OnError, &frames);
  return frames.out;
#else
  void* pcs[64];
  int n = backtrace(pcs, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(pcs, n), &std::free);
  std::string out;
  // Without symbol names the logger's frames cannot be told apart: drop
  // this function and WriteFatal.
  for (int i = 2; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names ? names.get()[i] : fmt::format("{}", pcs[i]);
  }
  return out;
#endif
}

}  // namespace sharesrv::log
