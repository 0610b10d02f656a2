#pragma once
// The system's libprotobuf is built without ThreadSanitizer, and
// map_field.h adds members to MapFieldBase when it sees __SANITIZE_THREAD__:
// code built with -fsanitize=thread would disagree with the library on that
// layout and crash in map fields. The TSan build forces this header first
// into every C++ file, so the protobuf headers are read as the library was
// built while the rest (libstdc++ included) still sees the sanitizer.
#if defined(__SANITIZE_THREAD__) && defined(__cplusplus) && __has_include(<google/protobuf/map_field.h>)
#include <cstddef>  // libstdc++ settles its own TSan support here
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
