#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tessaline/platform/log_file.hpp"

namespace tessaline::platform {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(OpenAppendLog, TheFileIsOwnerOnlyAlsoWhenItWasNot) {
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-log-mode-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const mode_t old_mask = ::umask(0);  // the mode must not rest on the caller's mask
  std::FILE* created = open_append_log(dir / "new.log");
  ::umask(old_mask);
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  EXPECT_EQ(mode_of(dir / "new.log"), 0600u);

  std::ofstream(dir / "old.log") << "kept\n";
  std::filesystem::permissions(dir / "old.log", std::filesystem::perms(0644));
  std::FILE* reopened = open_append_log(dir / "old.log");
  ASSERT_NE(reopened, nullptr);
  std::fclose(reopened);
  EXPECT_EQ(mode_of(dir / "old.log"), 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::platform
