// tessaline-tunneld.exe under Wine, started over a data folder that an earlier install left open
// to every user: once it runs, nothing in the folder is readable by anyone but SYSTEM and
// Administrators, and the tunnel files stay where they are.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

// Everyone may read, as a folder or file made by another program may say.
void give_everyone_read(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;0x1200a9;;;WD)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
  ASSERT_NE(access_list(path).find(L"WD"), std::wstring::npos) << path;
}

TEST(WindowsTunneld, AnOpenDataFolderIsMadeTheServicesWholeAtStart) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = fs::temp_directory_path() / ("tessaline-e2e-tree-" + suffix);
  const fs::path tree = data / "Tessaline";
  const std::vector<fs::path> files = {tree / "tunnels" / "old.conf", tree / "awg-tunnel.log",
                                       tree / "other" / "deeper" / "note"};
  for (const auto& file : files) write_file(file, "PrivateKey = secret\n");
  for (const auto& entry : {tree, tree / "tunnels", tree / "other", tree / "other" / "deeper"}) give_everyone_read(entry);
  for (const auto& file : files) give_everyone_read(file);
  set_env(L"ProgramData", data);
  const std::string pipe = own_pipe("tree");

  asio::io_context io;
  auto service = start_tunneld(io);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  const std::string hello = hello_answer(io, pipe);
  service->kill();

  ASSERT_FALSE(hello.empty()) << "the service never answered";
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    EXPECT_EQ(access_list(entry.path()), entry.is_directory() ? kProtectedFolderList : kProtectedFileList)
        << entry.path();
  }
  EXPECT_EQ(access_list(tree), kProtectedFolderList);
  EXPECT_EQ(read_file(tree / "tunnels" / "old.conf"), "PrivateKey = secret\n");  // reset in place
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace tessaline::e2e
