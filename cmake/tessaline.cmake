# Shared build helpers.

if(NOT TESSALINE_PORTABLE_ONLY)
  find_package(PkgConfig REQUIRED)
endif()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
include(GoogleTest)

# Warnings for our own code.
function(tessaline_warnings target)
  # GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete: a false alarm.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-mismatched-new-delete)
endfunction()

# A GoogleTest executable registered with CTest.
# tessaline_test(NAME name SOURCES ... LIBS ...)
function(tessaline_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tessaline_warnings(${T_NAME})
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
endfunction()
