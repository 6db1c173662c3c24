#include <gtest/gtest.h>

#include <stdlib.h>

#include "tessaline/platform/paths.hpp"

namespace tessaline::platform {
namespace {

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
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_EQ(*executable_dir(), exe->parent_path());
}

}  // namespace
}  // namespace tessaline::platform
