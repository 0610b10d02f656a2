# Unity builds (-DSHARESRV_UNITY=ON, the default): each target's sources are
# compiled SHARESRV_UNITY_BATCH at a time as one translation unit, so that
# the headers they share (the standard library, fmt, protobuf, GoogleTest,
# Asio), whose parsing is most of a file's compile time, are parsed once per
# batch instead of once per file. -DSHARESRV_UNITY=OFF compiles every file on
# its own (to find a missing include, or to debug one file).
#
# Batches stay moderate: on two CPUs a few huge translation units at the end
# of the build leave one CPU idle while the other compiles them, and a
# change to one file recompiles its whole batch.
#
# Files of one batch share a translation unit, so names at namespace scope
# (also in anonymous namespaces and static ones) must be distinct across a
# target's sources. Left out of batches:
# - generated sources (protobuf's .pb.cc define the same file-local names);
# - targets with a single source file, which gain nothing;
# - targets with the property SHARESRV_NO_UNITY (the compile-fail checks,
#   whose diagnostics must come from their file alone).

function(sharesrv_use_unity_builds)
  if(NOT SHARESRV_UNITY)
    return()
  endif()
  sharesrv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(no_unity ${t} SHARESRV_NO_UNITY)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    set(own)
    foreach(src IN LISTS sources)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${abs} NORMALIZE generated)
      if(generated)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        list(APPEND own ${src})
      endif()
    endforeach()
    list(LENGTH own count)
    if(no_unity OR count LESS 2)
      set_property(TARGET ${t} PROPERTY UNITY_BUILD OFF)
      continue()
    endif()
    set_property(TARGET ${t} PROPERTY UNITY_BUILD ON)
    set_property(TARGET ${t} PROPERTY UNITY_BUILD_MODE BATCH)
    set_property(TARGET ${t} PROPERTY UNITY_BUILD_BATCH_SIZE ${SHARESRV_UNITY_BATCH})
    # GCC warns about a class with a member of a type from an anonymous
    # namespace when the class is defined in an included file, as a
    # header's would be seen differently by each file including it. A
    # batch includes the sources themselves, which is no such case.
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()
