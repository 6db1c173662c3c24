/*
 * Tests machine_data_dir, which uses the ProgramData variable and otherwise /var/lib/Tessaline,
 * and the lookup of the running program's path. Tests also check that open_append_log appends
 * across openings, refuses a folder and returns descriptors that child processes do not inherit.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tessaline/platform/paths.hpp"

namespace tessaline::platform {
namespace {

// A set, non-empty and valid-UTF-8 ProgramData gets Tessaline appended. An unset, empty or invalid
// value falls back to /var/lib/Tessaline.
TEST(MachineDataDir, FromProgramDataElseVarLib) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* dir;
  } cases[] = {
      {nullptr, "/var/lib/Tessaline"},
      {"/tmp/pd", "/tmp/pd/Tessaline"},
      {"", "/var/lib/Tessaline"},
      {"/tmp/\xff", "/var/lib/Tessaline"},  // not valid text
  };
  // Each case sets or clears the variable before asking, so no case depends on the one before it.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ProgramData", c.value, 1);
    } else {
      ::unsetenv("ProgramData");
    }
    EXPECT_EQ(machine_data_dir(), std::filesystem::path(c.dir)) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ProgramData");
}

TEST(ExecutableDir, IsTheFolderOfTheRunningProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  // The running program is this test binary, platform_tests.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_EQ(*executable_dir(), exe->parent_path());
}

}  // namespace
}  // namespace tessaline::platform

#include <fcntl.h>

#include "tessaline/platform/log_file.hpp"

namespace tessaline::platform {
namespace {

TEST(AppendLog, AppendsAcrossOpeningsAndIsNotInherited) {
  auto dir = std::filesystem::temp_directory_path() / ("tessaline-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* text : {"one\n", "two\n"}) {
    std::FILE* file = open_append_log(dir / "x.log");
    ASSERT_NE(file, nullptr);
    // The descriptor is close-on-exec, so started child processes do not inherit the log.
    EXPECT_TRUE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC);
    std::fputs(text, file);
    std::fclose(file);
  }
  std::FILE* check = std::fopen((dir / "x.log").c_str(), "r");
  char buffer[16] = {};
  // Reads at most 15 bytes so the zeroed 16-byte buffer stays terminated for the string
  // comparison.
  std::fread(buffer, 1, sizeof buffer - 1, check);
  std::fclose(check);
  EXPECT_STREQ(buffer, "one\ntwo\n");
  std::filesystem::create_directories(dir / "folder.log");  // a folder where the file should be
  // A folder where the log should be makes the open return nullptr.
  EXPECT_EQ(open_append_log(dir / "folder.log"), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::platform
