// C runtime error numbers and the standard library's error codes read as the system's own file
// errors do: "Access is denied. (os error 5)", never the text of a system code that happens to
// share the errno value (EACCES is 13, "The data is invalid." as a system code).
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

TEST(WindowsErrnoText, NamesTheSystemCodeTheNumberStandsFor) {
  EXPECT_EQ(errno_text(ENOENT), os_error_text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(errno_text(EACCES), os_error_text(ERROR_ACCESS_DENIED));
  // Opening a folder as a file.
  EXPECT_EQ(errno_text(EISDIR), os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(errno_text(EEXIST), os_error_text(ERROR_FILE_EXISTS));
  EXPECT_TRUE(errno_text(EDOM).ends_with(" (os error " + std::to_string(EDOM) + ")"));
}

TEST(WindowsErrorCodeText, ReadsEitherCategory) {
  EXPECT_EQ(error_code_text(std::error_code(EACCES, std::generic_category())), os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(error_code_text(std::error_code(ERROR_SHARING_VIOLATION, std::system_category())),
            os_error_text(ERROR_SHARING_VIOLATION));
  // What the standard library reports for a folder that cannot be created under a file.
  const auto file = std::filesystem::temp_directory_path() / ("tessaline-errno-" + std::to_string(::GetCurrentProcessId()));
  std::ofstream(file) << "x";
  std::error_code error;
  std::filesystem::create_directories(file / "below", error);
  ASSERT_TRUE(error);
  const std::string text = error_code_text(error);
  std::filesystem::remove(file);
  EXPECT_TRUE(text == os_error_text(ERROR_DIRECTORY) || text == os_error_text(ERROR_PATH_NOT_FOUND) ||
              text == os_error_text(ERROR_FILE_EXISTS))
      << text << " (" << error.category().name() << " " << error.value() << ")";
}

}  // namespace
}  // namespace tessaline::platform
