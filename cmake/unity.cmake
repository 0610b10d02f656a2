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
# The batch files are written here rather than by CMake's UNITY_BUILD, which
# includes each source by its absolute path: ccache hashes a batch file's
# text, so a clone in another folder would miss in direct mode. These
# include the sources by their path in the tree ("pkg/task/runtime.cpp"),
# found through the tree's include directory, and read the same everywhere.
#
# Files of one batch share a translation unit, so names at namespace scope
# (also in anonymous namespaces) must be distinct across a target's sources.
# Left out of batches:
# - generated sources (protobuf's .pb.cc define the same file-local names);
# - sources with compile flags of their own;
# - targets with a single source file, which gain nothing;
# - targets with the property SHARESRV_NO_UNITY (the compile-fail checks,
#   whose diagnostics must come from their file alone).

function(sharesrv_use_unity_builds)
  if(NOT SHARESRV_UNITY)
    return()
  endif()
  if(NOT SHARESRV_UNITY_BATCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SHARESRV_UNITY_BATCH must be a count (0: a target's sources in one unit)")
  endif()
  sharesrv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(no_unity ${t} SHARESRV_NO_UNITY)
    if(no_unity)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(own)
    set(kept)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<")
        list(APPEND kept ${src})
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${abs} NORMALIZE generated)
      set(own_flags)
      foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_property(value SOURCE ${abs} TARGET_DIRECTORY ${t} PROPERTY ${prop})
        if(NOT "${value}" STREQUAL "")
          set(own_flags ON)
        endif()
      endforeach()
      if(abs MATCHES "\\.(cpp|cc|cxx)$" AND in_tree AND NOT generated AND NOT own_flags)
        list(APPEND own ${abs})
      else()
        list(APPEND kept ${abs})
      endif()
    endforeach()
    list(LENGTH own count)
    if(count LESS 2)
      continue()
    endif()

    set(batches)
    set(batch_text)
    set(in_batch 0)
    set(index 0)
    list(APPEND own "") # flushes the last batch
    foreach(src IN LISTS own)
      if(src)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        string(APPEND batch_text "#include \"${rel}\"\n")
        math(EXPR in_batch "${in_batch} + 1")
      endif()
      if(in_batch GREATER 0 AND (in_batch EQUAL SHARESRV_UNITY_BATCH OR NOT src))
        set(batch ${PROJECT_BINARY_DIR}/unity/${t}_${index}.cpp)
        # Written only when its text changes, so a new configure run
        # compiles nothing again.
        file(CONFIGURE OUTPUT ${batch}
             CONTENT "// Sources of ${t} compiled as one unit (cmake/unity.cmake).\n${batch_text}")
        list(APPEND batches ${batch})
        set(batch_text)
        set(in_batch 0)
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
    set_property(TARGET ${t} PROPERTY SOURCES ${kept} ${batches})
    # The batches include the sources by their path in the tree.
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
    # GCC warns about a class with a member of a type from an anonymous
    # namespace when the class is defined in an included file, as a
    # header's would be seen differently by each file including it. A
    # batch includes the sources themselves, which is no such case.
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()
