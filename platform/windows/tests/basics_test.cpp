// Error texts, folders and run-time libraries on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tessaline/platform/dynamic_library.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/user_folders.hpp"

namespace tessaline::platform {
namespace {

// os_error_text is expected to give the system's message for the code, then " (os error N)", so
// the text must be longer than that suffix alone and must hold no line break.
TEST(WindowsOsError, SystemMessageThenCode) {
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  ::SetLastError(ERROR_ACCESS_DENIED);
  // last_os_error reads the calling thread's last error as it was just set; ERROR_ACCESS_DENIED is
  // 5.
  EXPECT_EQ(last_os_error(), 5);
}

TEST(WindowsPaths, ExecutableAndMachineFolder) {
  const auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  // The test binary is expected to be named platform_windows_tests.exe, and executable_dir must
  // equal the parent of that same path.
  EXPECT_EQ(exe->filename(), "platform_windows_tests.exe");
  EXPECT_EQ(*executable_dir(), exe->parent_path());

  ::SetEnvironmentVariableW(L"ProgramData", L"C:\\Machine Data");
  // With ProgramData set, machine_data_dir is that value joined with "Tessaline", so the
  // environment variable decides the folder.
  EXPECT_EQ(machine_data_dir(), std::filesystem::path(L"C:\\Machine Data\\Tessaline"));
  ::SetEnvironmentVariableW(L"ProgramData", nullptr);
  // Unset, the known folder is used.
  EXPECT_EQ(machine_data_dir().filename(), "Tessaline");
  // Only the last name and that the path is absolute are checked, because the known folder differs
  // from machine to machine.
  EXPECT_TRUE(machine_data_dir().is_absolute());
}

TEST(WindowsUserFolders, KnownFoldersResolve) {
  // Each folder must resolve to an absolute path; the ASSERT stops at the first one that does not
  // resolve, before it is dereferenced.
  for (const auto& folder : {roaming_app_data_dir(), local_app_data_dir(), user_config_dir()}) {
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
  }
  // Roaming and local app data must resolve to different folders.
  EXPECT_NE(*roaming_app_data_dir(), *local_app_data_dir());
}

TEST(WindowsDynamicLibrary, LoadsAndFindsExports) {
  auto library = DynamicLibrary::load("kernel32.dll");
  ASSERT_TRUE(library.has_value()) << library.error().message;
  EXPECT_TRUE(library->symbol("GetTickCount").has_value());
  const auto missing = library->symbol("NoSuchExport");
  ASSERT_FALSE(missing.has_value());
  // A missing export and a library that cannot be loaded each fail with a message that begins with
  // the name of the system call that failed.
  EXPECT_TRUE(missing.error().message.starts_with("GetProcAddress failed")) << missing.error().message;
  const auto absent = DynamicLibrary::load("C:\\no\\such\\library.dll");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().message.starts_with("LoadLibraryExW failed")) << absent.error().message;
}

}  // namespace
}  // namespace tessaline::platform
