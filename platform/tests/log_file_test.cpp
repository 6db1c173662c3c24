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

// A link planted where the log goes is never written through, a second name of a file outside
// neither (nor is that file's mode changed), and nothing but a file is opened: a pipe with no
// reader is refused at once rather than holding the open.
TEST(OpenAppendLog, ALinkOrAFolderAtThePathIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-log-link-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder.log");
  std::ofstream(dir / "target") << "not ours\n";
  std::filesystem::permissions(dir / "target", std::filesystem::perms(0644));
  std::filesystem::create_symlink(dir / "target", dir / "tunneld.log");
  std::filesystem::create_hard_link(dir / "target", dir / "second.log");
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  for (const char* name : {"tunneld.log", "second.log", "folder.log", "pipe.log"}) {
    EXPECT_EQ(open_append_log(dir / name), nullptr) << name;
  }
  std::ifstream in(dir / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours\n");
  EXPECT_EQ(mode_of(dir / "target"), 0644u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::platform
