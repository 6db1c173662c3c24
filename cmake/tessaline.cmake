# Shared build helpers.

if(NOT TESSALINE_PORTABLE_ONLY)
  find_package(PkgConfig REQUIRED)
endif()
find_package(Threads REQUIRED)
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/cross-deps.cmake)
else()
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(fmt REQUIRED)
endif()
include(GoogleTest)

# The sanitizer build (scripts/test-sanitizers.sh): everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; a report of either fails the test that triggered it.
option(TESSALINE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TESSALINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# The ThreadSanitizer build (scripts/test-tsan.sh): a data race or a use after free between
# threads fails the test that met it.
option(TESSALINE_TSAN "Build with ThreadSanitizer" OFF)
if(TESSALINE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The test programs whose code runs on several threads at once; the ThreadSanitizer stage builds
# and runs these (CTest label "tsan").
set(TESSALINE_TSAN_TESTS tunneld_core_tests platform_tests tunneld_client_tests)
# How often, and in how many processes at once, the stage repeats the concurrency tests.
set(TESSALINE_TSAN_REPEAT 20 CACHE STRING "Runs of the concurrency tests per process under ThreadSanitizer")
set(TESSALINE_TSAN_REPEAT_PROCESSES 4 CACHE STRING "Processes repeating the concurrency tests under ThreadSanitizer")

# lld links the Linux programs in about two thirds of GNU ld's time (scripts/install-deps.sh
# installs it); without it the default linker is used.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(TESSALINE_LLD ld.lld)
  if(TESSALINE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# asio picks its handler and coroutine-frame allocator (std::aligned_alloc/free, or operator
# new/delete) from a libstdc++ macro that only exists once a standard header has been included, so
# files that include asio first chose the other pair. Inlined into every file, the two met: one
# file's aligned_alloc freed by another's operator delete. Decide it once for every file; MinGW's
# library has no aligned_alloc, and asio picks operator new/delete there in every file alike.
if(NOT WIN32)
  add_compile_definitions(ASIO_HAS_STD_ALIGNED_ALLOC=1)
endif()

# Every unit-test program, so that a build of only the tests is one target.
if(NOT TARGET tessaline_unit_tests)
  add_custom_target(tessaline_unit_tests)
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  link_libraries(ws2_32 mswsock)
endif()

# Compiles a target's named sources in groups, one compile per group: most of each file's compile
# is the same headers (asio, the JSON library, GoogleTest), read once per group instead of once per
# file. Files that define the same file-local name go in different groups; a file not named is
# compiled on its own. tessaline_unity_groups(<target> "a.cpp b.cpp" "c.cpp d.cpp" ...), the paths
# as the target names them.
function(tessaline_unity_groups target)
  set(_index 0)
  foreach(_group IN LISTS ARGN)
    separate_arguments(_files UNIX_COMMAND "${_group}")
    foreach(_file IN LISTS _files)
      set_source_files_properties(${_file} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${_index})
    endforeach()
    math(EXPR _index "${_index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes a file included into the group's file for a header and warns of every coroutine frame
  # that holds a file-local type: true of every such file, and no fault there.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Benchmarks are programs, not tests: no stage runs them, so the default build leaves them out;
# `cmake --build build --target tessaline_benchmarks` builds them all.
if(NOT TARGET tessaline_benchmarks)
  add_custom_target(tessaline_benchmarks)
endif()
function(tessaline_benchmark target)
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  add_dependencies(tessaline_benchmarks ${target})
endfunction()

# Warnings for our own code.
function(tessaline_warnings target)
  # GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete: a false alarm.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-mismatched-new-delete)
endfunction()

# Test code is compiled at -Og in every tree but ThreadSanitizer's: it is most of each tree's
# compile, its programs mostly wait on timers, sockets and child processes, and the code they test
# is built as the tree builds it (the libraries are not test code). -Og compiles a third faster
# than -O2 and faster than -O0, which emits every small inline function; MinGW's static C++
# library also clashes at -O0 with the out-of-line type_info comparison that C++23 files emit.
# Under ThreadSanitizer, -O1 keeps the instrumented tests fast enough for their time limits.
function(tessaline_test_code target)
  if(NOT TESSALINE_TSAN)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# A GoogleTest executable registered with CTest.
# tessaline_test(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [INDEXED_NAMES])
# TIMEOUT bounds each test case, so a hang fails that case instead of holding up the whole run.
# INDEXED_NAMES names table cases by their index, for tables whose values print as raw bytes
# (different in every run, and not always unique).
function(tessaline_test)
  cmake_parse_arguments(T "INDEXED_NAMES" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  add_dependencies(tessaline_unit_tests ${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tessaline_warnings(${T_NAME})
  tessaline_test_code(${T_NAME})
  if(CMAKE_CROSSCOMPILING)
    # Run as a whole under the emulator; scripts/test-windows.sh runs these directly.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  else()
    set(_properties LABELS unit)
    if(TESSALINE_TSAN AND T_NAME IN_LIST TESSALINE_TSAN_TESTS)
      set(_properties LABELS tsan)
    endif()
    if(T_TIMEOUT)
      list(APPEND _properties TIMEOUT ${T_TIMEOUT})
    endif()
    # Listing the cases can be slow on a loaded machine; the default limit is 5 s.
    set(_naming)
    if(T_INDEXED_NAMES)
      set(_naming NO_PRETTY_VALUES)
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${_naming} PROPERTIES ${_properties})
  endif()
endfunction()
