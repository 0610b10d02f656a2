# Precompiled headers (-DSHARESRV_PCH=ON): the standard library, fmt, and
# for test code GoogleTest and GoogleMock, parsed once per configuration
# instead of once per file.
#
# Off by default: with GCC 12 it saves little, and the measurements do not
# settle whether it saves anything. Loading a 120-140 MB PCH costs a file
# nearly what parsing its headers does (more system time for the mapping,
# less user time for the parse). A random sample of 13 of the plain build's
# files, compiled with and without, no ccache: -20 % CPU when the PCH
# compile ran first, +1 % when it ran second (-9 % for both orders
# together) on a quiet machine, +3 % at a load of 45 on 6 CPUs. Light test
# files gain, generated protobuf code loses.
#
# Boost.Asio and Beast stay out: a GCC PCH holding them is 240-350 MB
# instead of 140, and loading it costs a file that does not use them more
# than it saves the files that do, whose time goes into instantiating and
# generating code, which a PCH does not save.
#
# One PCH target per set of flags, reused by every target (REUSE_FROM), not
# one PCH per target: a GCC PCH of these headers is about 140 MB. A PCH is
# only used by a file compiled with the same flags and the same definitions
# of the macros its headers test (GCC silently parses the headers again
# otherwise; -Winvalid-pch, which CMake adds, says why). Hence:
# - the definitions the imported libraries put on their users (fmt's
#   FMT_SHARED, GoogleTest's GTEST_HAS_PTHREAD, librdkafka's
#   _FILE_OFFSET_BITS) go on every file (sharesrv_pch_definitions());
# - in the plain build the code that ships has -g and test code -g1
#   (sharesrv_test_debug_info()), so there are two PCH targets there; the
#   sanitizer and fuzz builds have -g1 everywhere and share one;
# - only system headers (<...>), so that ccache hits from a clone in another
#   folder (the launcher sets the PCH sloppiness, CMakeLists.txt).
# A target opts out with the target property SHARESRV_NO_PCH (the
# compile-fail checks do: their diagnostics must not depend on it).

set(sharesrv_pch_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future> <map>
  <memory> <mutex> <optional> <set> <shared_mutex> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
set(sharesrv_pch_test_headers <gmock/gmock.h> <gtest/gtest.h>)

# The definitions every file gets, so that one PCH fits them all (call after
# find_package of fmt and GTest, before the packages are added). On x86-64
# _FILE_OFFSET_BITS=64 changes no type: off_t is 64 bits either way.
function(sharesrv_pch_definitions)
  if(NOT SHARESRV_PCH)
    return()
  endif()
  set(defs _FILE_OFFSET_BITS=64)
  foreach(dep fmt::fmt GTest::gtest GTest::gmock)
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(dep_defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
    if(dep_defs)
      list(APPEND defs ${dep_defs})
    endif()
    get_target_property(dep_opts ${dep} INTERFACE_COMPILE_OPTIONS)
    foreach(opt IN LISTS dep_opts)
      if(opt MATCHES "^-D(.+)$")
        list(APPEND defs ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES defs)
  message(STATUS "Definitions on every file (shared precompiled headers): ${defs}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY COMPILE_DEFINITIONS ${defs})
endfunction()

function(sharesrv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    sharesrv_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(sharesrv_add_pch_target name)
  set(src ${PROJECT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Only the precompiled headers are made here.\n")
  add_library(${name} OBJECT ${src})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# Makes the PCH targets and points every C++ target of the tree at the one
# whose flags it has. Call at the end of the top-level CMakeLists.txt.
function(sharesrv_use_precompiled_headers)
  set(tsan_compat "")
  if(SANITIZE MATCHES "thread")
    # It must come before the protobuf headers (see the header); a forced
    # -include before CMake's PCH include would make GCC skip the PCH, so
    # PCH users get it as the PCH's first header instead.
    set(tsan_compat <cmake/compat/protobuf_tsan.h>)
  endif()
  if(NOT SHARESRV_PCH)
    return()
  endif()
  sharesrv_collect_targets(${PROJECT_SOURCE_DIR} targets)

  set(shipped_headers ${tsan_compat} ${sharesrv_pch_headers})
  set(test_headers ${shipped_headers})
  if(SHARESRV_TESTS)
    list(APPEND test_headers ${sharesrv_pch_test_headers})
  endif()
  # Test code differs from shipped code only by -g1 in the plain build's
  # configurations with debug information; elsewhere one PCH serves both.
  if(SANITIZE OR SHARESRV_FUZZ OR NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    sharesrv_add_pch_target(sharesrv_pch ${test_headers})
    set(test_pch sharesrv_pch)
  else()
    sharesrv_add_pch_target(sharesrv_pch ${shipped_headers})
    if(SHARESRV_TESTS)
      sharesrv_add_pch_target(sharesrv_pch_test ${test_headers})
      sharesrv_test_debug_info(sharesrv_pch_test)
    endif()
    set(test_pch sharesrv_pch_test)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # No mtime of the headers in the PCH: ccache compares its content.
    target_compile_options(sharesrv_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()

  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(no_pch ${t} SHARESRV_NO_PCH)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(no_pch OR NOT sources)
      if(tsan_compat)
        sharesrv_tsan_forced_include(${t})
      endif()
      continue()
    endif()
    get_target_property(test_code ${t} SHARESRV_TEST_CODE)
    if(test_code)
      target_precompile_headers(${t} REUSE_FROM ${test_pch})
    else()
      target_precompile_headers(${t} REUSE_FROM sharesrv_pch)
    endif()
  endforeach()
endfunction()

function(sharesrv_tsan_forced_include target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/compat/protobuf_tsan.h>")
endfunction()
