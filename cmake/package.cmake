# Test code (the test binaries, the harness and stand-ins under testing/)
# gets line tables only (-g1): enough for a failure's stack trace,
# and about a fifth less compile time than -g. Builds without debug
# information (Release) are left alone.
function(sharesrv_test_debug_info target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  # Test code shares its own precompiled headers (cmake/pch.cmake).
  set_property(TARGET ${target} PROPERTY SHARESRV_TEST_CODE ON)
endfunction()

# sharesrv_package(<target>
#   SOURCES <files>...        library sources (omit for a header-only package)
#   DEPS <targets>...         public link dependencies
#   TESTS <files>...          *_test.cpp files, one gtest binary <target>_test
#   TEST_DEPS <targets>...    extra link dependencies of the test binary
#   WHOLE_TESTS)              run the test binary as one CTest test (servers
#                             started once per binary) instead of one per case
function(sharesrv_package target)
  cmake_parse_arguments(P "WHOLE_TESTS" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    # The harness and stand-ins under testing/ are test code as well.
    file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel_dir MATCHES "^testing(/|$)")
      sharesrv_test_debug_info(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS AND SHARESRV_TESTS)
    add_executable(${target}_test ${P_TESTS})
    sharesrv_test_debug_info(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(P_WHOLE_TESTS)
      add_test(NAME ${target}_test COMMAND ${target}_test)
      set_tests_properties(${target}_test PROPERTIES TIMEOUT 600)
    else()
      gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()

# sharesrv_fuzz(<name>
#   SOURCES <files>...        the target's sources (one LLVMFuzzerTestOneInput)
#   DEPS <targets>...)        libraries it links
# Makes the libFuzzer binary <name>_fuzz (clang, -DSHARESRV_FUZZ=ON builds
# only). Each target lives in fuzz/<name>/ with its seed corpus in
# fuzz/<name>/corpus/; `make fuzz` and `make fuzz-replay` find it through
# <build>/fuzz_targets.txt, written from the global property
# SHARESRV_FUZZ_ENTRIES, so a new folder needs no other change.
function(sharesrv_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${F_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY SHARESRV_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY SHARESRV_FUZZ_ENTRIES
               "${name} $<TARGET_FILE:${name}_fuzz> ${CMAKE_CURRENT_SOURCE_DIR}/corpus")
endfunction()

# sharesrv_compile_fail(<name>
#   SOURCE <file>             a source with a guarded misuse
#   DEPS <targets>...         libraries it includes
#   ERROR <regex>)            the diagnostic the misuse must give
# Guards a compile-time check. The normal build compiles <file> with
# SHARESRV_COMPILE_OK defined, where it must compile; the CTest test
# <name> compiles it without, and passes only when the compiler refuses it
# with a diagnostic matching <regex>. Warnings count as errors there.
function(sharesrv_compile_fail name)
  cmake_parse_arguments(C "" "SOURCE;ERROR" "DEPS" ${ARGN})
  if(NOT SHARESRV_TESTS)
    return()
  endif()
  add_library(${name}_ok OBJECT ${C_SOURCE})
  target_link_libraries(${name}_ok PRIVATE ${C_DEPS})
  target_compile_definitions(${name}_ok PRIVATE SHARESRV_COMPILE_OK=1)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${C_SOURCE})
  target_link_libraries(${name} PRIVATE ${C_DEPS})
  target_compile_options(${name} PRIVATE -Werror)
  # Both compile as the source says, without precompiled headers, on
  # their own.
  set_property(TARGET ${name}_ok ${name} PROPERTY SHARESRV_NO_PCH ON)
  set_property(TARGET ${name}_ok ${name} PROPERTY SHARESRV_NO_UNITY ON)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${name})
  # One build at a time in the tree: parallel builds would share its logs.
  set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${C_ERROR}"
                                          RESOURCE_LOCK sharesrv_build_tree TIMEOUT 120)
endfunction()
