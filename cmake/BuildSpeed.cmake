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
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# Paths of the checkout are written relative to it into debug information
# and file-name macros. A compiler cache then serves a clone in another folder
# (CI builds a fresh clone on the same machine) with the objects of an
# earlier one; without it, the working directory that debug information
# records is part of every cache key.
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Test programs, their helpers and the benchmarks' drivers are most of what a
# build compiles, and they are template-heavy (GoogleTest, nlohmann/json,
# asio, cpp-httplib). In an optimised build with debug information they get
# light optimisation and line tables only: what they exercise or measure is
# the programs and their libraries, compiled as configured, and line tables
# are what a failure's backtrace and a sanitizer's report need. Release
# builds (`make bench`) are left as they are. On one unity batch of
# unit_tests: 58 s of CPU at -O2 -g, 32 s at -O1 -g1.
# -DTARNWICK_LIGHT_TEST_BUILD=OFF gives them the build's own flags (to step
# through a test's locals in a debugger).
option(TARNWICK_LIGHT_TEST_BUILD "Compile tests and benchmark drivers with -O1 -g1 in RelWithDebInfo builds" ON)
function(tarnwick_light_build target)
  if(TARNWICK_LIGHT_TEST_BUILD)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  endif()
endfunction()
