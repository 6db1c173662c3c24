// System error texts on Windows: the code is a Windows error code and the text the system's own.
#include "tessaline/desktop/command_error.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::desktop {
namespace {

TEST(CommandErrorWindowsTest, IoErrorTextIsTheWindowsMessageOfTheCode) {
  // ERROR_ACCESS_DENIED is 5, which the C library would call an I/O error.
  const std::string text = io_error_text(std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
  EXPECT_EQ(text, platform::os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
  EXPECT_EQ(text.find("I/O"), std::string::npos) << text;
  EXPECT_EQ(to_json(storage_error(std::error_code(ERROR_PATH_NOT_FOUND, std::system_category()))),
            R"({"code":"storage","data":{"message":")" + platform::os_error_text(ERROR_PATH_NOT_FOUND) + R"("}})");
  // Codes of the C library's own numbering keep its texts.
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tessaline::desktop
