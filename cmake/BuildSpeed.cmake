# What keeps a build from scratch short: a faster linker, and unity builds
# (several sources of a target compiled as one translation unit), so that the
# heavy header-only libraries (nlohmann/json, asio, GoogleTest, CLI11) are
# parsed, instantiated and optimised once per batch instead of once per file.
# Neither changes what is built; both can be switched off
# (-DTARNWICK_FAST_LINKER=OFF, -DTARNWICK_UNITY_BUILD=OFF), the second for
# example while working on one file, where a batch recompiles as a whole.

include(CheckLinkerFlag)

# lld links the test binaries, whose debug information is most of their size,
# several times faster than the default linker.
option(TARNWICK_FAST_LINKER "Link with lld when the compiler accepts it" ON)
if(TARNWICK_FAST_LINKER)
  check_linker_flag(CXX -fuse-ld=lld TARNWICK_HAS_LLD)
  if(TARNWICK_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

option(TARNWICK_UNITY_BUILD "Compile the sources of each target in batches" ON)
if(TARNWICK_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

# Debug information of optimised code without variable-tracking assignments:
# line tables, types, functions and locals are all there, but a local inside
# optimised code is more often shown as optimised out. That pass is a fifth of
# the CPU time of compiling the programs' own code with g++ (the local
# gateway's largest batch: 30.9 s with it, 23.9 s without).
# -DTARNWICK_FAST_DEBUG_INFO=OFF restores it.
option(TARNWICK_FAST_DEBUG_INFO "Skip g++'s variable-tracking assignments in RelWithDebInfo builds" ON)
if(TARNWICK_FAST_DEBUG_INFO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-fno-var-tracking-assignments>)
endif()

# Paths of the checkout are written relative to it into debug information
# and file-name macros. A compiler cache then serves a clone in another folder
# (CI builds a fresh clone on the same machine) with the objects of an
# earlier one; without it, the working directory that debug information
# records is part of every cache key.
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Test programs, their helpers and the benchmarks' drivers are most of what a
# build compiles, and they are template-heavy (GoogleTest, nlohmann/json,
# asio, cpp-httplib). In an optimised build with debug information they are
# not optimised and get line tables only: what they exercise is the programs
# and their libraries, compiled as configured, and line tables are what a
# failure's backtrace and a sanitizer's report need (the sanitizer build runs
# every test unoptimised too). Benchmarks are measured from a Release build
# (`make bench`), which is left as it is. On one unity batch of unit_tests:
# 58 s of CPU at -O2 -g, 38 s at -O1 -g1, 23 s at -O0 -g1.
# Each of them is also compiled as one unity batch, however many sources it
# has: its sources then share the instantiations of GoogleTest's and the JSON
# library's templates (unit_tests' sources: 93 s of CPU in four batches of
# eight, 57 s in one).
# -DTARNWICK_LIGHT_TEST_BUILD=OFF gives them the build's own flags (to step
# through a test's locals in a debugger).
option(TARNWICK_LIGHT_TEST_BUILD "Compile tests and benchmark drivers lightly in RelWithDebInfo builds" ON)
function(tarnwick_light_build target)
  if(TARNWICK_LIGHT_TEST_BUILD)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0 -g1>)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0 TARNWICK_BUILD_KIND light)
endfunction()
# The same for a GoogleTest program, whose precompiled header holds GoogleTest.
function(tarnwick_test_build target)
  tarnwick_light_build(${target})
  set_property(TARGET ${target} PROPERTY TARNWICK_BUILD_KIND test)
endfunction()

# Precompiled headers: nlohmann/json and the standard library, for the
# server's own code asio's core too, and for the test programs GoogleTest and
# GoogleMock, are parsed once per kind of target (the server's code, the local
# gateway's, test programs, light helpers and drivers) instead of once per
# translation unit. g++ refuses a precompiled header
# built with other optimisation or debug options, so each kind has its own,
# built by an empty library that carries the kind's flags. Only the everyday
# build (RelWithDebInfo, unity) uses them; the sanitizer, lint and fuzz builds
# compile every source on its own and as written, and Release builds parse
# the headers too: at -O3, g++ 12 reports false -Warray-bounds errors inside
# std::string in units that take the standard library from a precompiled
# header. -DTARNWICK_PRECOMPILED_HEADERS=OFF turns them off.
option(TARNWICK_PRECOMPILED_HEADERS "Precompile the heavy shared headers (g++ unity builds)" ON)
set(TARNWICK_PCH_COMMON <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional>
  <string> <string_view> <unordered_map> <utility> <vector> <nlohmann/json.hpp>)

# Call after every target is defined, from the top directory.
function(tarnwick_precompile_headers)
  if(NOT (TARNWICK_PRECOMPILED_HEADERS AND TARNWICK_UNITY_BUILD AND
          CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo"))
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/pch/empty.cc)
  file(WRITE ${empty} "")
  # The holders link what their kind links, so that the macros the headers
  # test (GoogleTest's among them) are defined alike.
  foreach(kind server full light test)
    add_library(tarnwick_pch_${kind} STATIC ${empty})
    target_link_libraries(tarnwick_pch_${kind} PRIVATE nlohmann_json::nlohmann_json)
    target_compile_options(tarnwick_pch_${kind} PRIVATE ${TARNWICK_WARNINGS})
  endforeach()
  tarnwick_light_build(tarnwick_pch_light)
  tarnwick_light_build(tarnwick_pch_test)
  target_link_libraries(tarnwick_pch_test PRIVATE GTest::gtest GTest::gmock)
  target_compile_definitions(tarnwick_pch_server PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_precompile_headers(tarnwick_pch_server PRIVATE ${TARNWICK_PCH_COMMON}
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp>
    <asio/post.hpp> <asio/steady_timer.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>)
  target_precompile_headers(tarnwick_pch_full PRIVATE ${TARNWICK_PCH_COMMON})
  target_precompile_headers(tarnwick_pch_light PRIVATE ${TARNWICK_PCH_COMMON})
  target_precompile_headers(tarnwick_pch_test PRIVATE ${TARNWICK_PCH_COMMON} <gtest/gtest.h>
    <gmock/gmock.h>)

  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${subdirs})
    list(APPEND targets ${dir_targets})
  endwhile()
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR
       target MATCHES "^tarnwick_pch_")
      continue()
    endif()
    get_target_property(kind ${target} TARNWICK_BUILD_KIND)
    if(NOT kind)
      # Every layer of the server defines ASIO_STANDALONE, as its holder does.
      get_target_property(dir ${target} SOURCE_DIR)
      if(dir MATCHES "^${CMAKE_SOURCE_DIR}/mcp-server")
        set(kind server)
      else()
        set(kind full)
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM tarnwick_pch_${kind})
    # A header g++ refuses (options or macros that differ from its holder's)
    # is read as text instead: correct but slow, so it is worth a warning.
    target_compile_options(${target} PRIVATE -Winvalid-pch -Wno-error=invalid-pch)
  endforeach()
endfunction()
