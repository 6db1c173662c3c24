// Files of the machine-wide folder as found under Wine: whether one is as the service writes its
// own, which file a name leads to, a read that stops at a limit, and a name moved aside.
#include "tessaline/platform/found_file.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tessaline/platform/protected_files.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh protected folder named by process id and test name. Anything left from an
// earlier run is removed first, so every test starts empty.
class FoundFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaline-found-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ASSERT_TRUE(make_protected_dir(root_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

// Everyone may read: what a file another program made may carry.
void give_everyone_read(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor grants SYSTEM full access and grants Everyone the read access the string names;
  // only its DACL is used.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;0x1200a9;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // Only the DACL is replaced and the owner is kept, so the file differs from the service's own
  // only in being open to others.
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
}

TEST_F(FoundFileTest, OnlyAPlainProtectedFileWithOneNameIsTheServicesOwn) {
  const fs::path record = root_ / "host-routes";
  const auto missing = find_file(record);
  ASSERT_TRUE(missing);
  // Nothing at the name is a successful lookup with an empty inner value: the outer result is the
  // lookup, the inner one the file.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(write_protected_file(record, "203.0.113.5 192.168.1.1\n"));
  const auto ours = find_file(record);
  ASSERT_TRUE(ours && *ours);
  // An empty foreign text marks a file as the service's own.
  EXPECT_EQ((*ours)->foreign, "");
  // Two lookups of the same unchanged file give equal identities.
  EXPECT_EQ(find_file(record).value()->identity, (*ours)->identity);
  // Written again: another file at the same name.
  ASSERT_TRUE(write_protected_file(record, ""));
  // write_protected_file puts a new file at the name rather than rewriting the old one, so the
  // identity changes.
  EXPECT_NE(find_file(record).value()->identity, (*ours)->identity);

  const fs::path open = root_ / "open";
  ASSERT_TRUE(write_protected_file(open, "x"));
  give_everyone_read(open);
  EXPECT_EQ(find_file(open).value()->foreign, "not owned by the service or open to others");

  const fs::path linked = root_ / "linked";
  ASSERT_TRUE(write_protected_file(linked, "x"));
  ASSERT_TRUE(::CreateHardLinkW((root_ / "second-name").c_str(), linked.c_str(), nullptr));
  // A second hard link makes the file foreign even though the service wrote it.
  EXPECT_EQ(find_file(linked).value()->foreign, "a file with another name");

  fs::create_directory(root_ / "folder");
  EXPECT_EQ(find_file(root_ / "folder").value()->foreign, "a folder");
}

TEST_F(FoundFileTest, AReadStopsAtItsLimitAndANameIsMovedAside) {
  const fs::path record = root_ / "host-routes";
  ASSERT_TRUE(write_protected_file(record, std::string(100, 'a')));
  // read_plain_file_start returns at most the limit and sets more when the file holds more: 100
  // bytes with limit 10 give 10 bytes and more true, while limit 100 gives all 100 and more false.
  const auto cut = read_plain_file_start(record, 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->bytes, std::string(10, 'a'));
  EXPECT_TRUE(cut->more);
  const auto whole = read_plain_file_start(record, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes.size(), 100u);
  EXPECT_FALSE(whole->more);

  // move_aside_beside renames the file to "<name>.moved-..." in the same folder and returns the
  // new path; the content, all 100 bytes, goes with it.
  const auto aside = move_aside_beside(record);
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->filename().wstring().starts_with(L"host-routes.moved-"));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(fs::file_size(*aside), 100u);
}

}  // namespace
}  // namespace tessaline::platform
