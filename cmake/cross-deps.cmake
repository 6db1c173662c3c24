# Dependencies of the Windows cross build. The host's /usr/include must never be on the cross
# include path (its C library headers would win), so the header-only libraries are linked into a
# folder of our own, fmt is used header-only, and GoogleTest is built from Debian's sources.

set(_cross_include "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${_cross_include}")
foreach(_entry asio asio.hpp nlohmann fmt)
  if(NOT EXISTS "${_cross_include}/${_entry}")
    file(CREATE_LINK "/usr/include/${_entry}" "${_cross_include}/${_entry}" SYMBOLIC)
  endif()
endforeach()

add_library(cross_nlohmann_json INTERFACE)
target_include_directories(cross_nlohmann_json SYSTEM INTERFACE "${_cross_include}")
add_library(nlohmann_json::nlohmann_json ALIAS cross_nlohmann_json)

add_library(cross_fmt INTERFACE)
target_include_directories(cross_fmt SYSTEM INTERFACE "${_cross_include}")
target_compile_definitions(cross_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS cross_fmt)

# asio is found through the same folder by everything that links fmt or nlohmann_json.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
# Test code, compiled at -Og as the tests are (tessaline_test_code).
foreach(_target gtest gmock gtest_main gmock_main)
  target_compile_options(${_target} PRIVATE -Og)
endforeach()
# GoogleTest's own build already names its targets GTest::gtest, GTest::gmock and GTest::gtest_main.
