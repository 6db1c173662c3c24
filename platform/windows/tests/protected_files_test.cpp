// The machine-wide folder's entries under Wine: the access lists the system reports for them, the
// reset of a folder or log someone else made, the safe write keeping a replaced file's list, and
// what counts as a plain file. Wine 8 cannot make a reparse point, so refusing one is shown by the
// check that decides it; a link it can show is a Unix link made by the test script.
#include "tessaline/platform/protected_files.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>
#include <algorithm>

#include "../security.hpp"
#include "tessaline/platform/files.hpp"
#include "tessaline/platform/log_file.hpp"
#include "tessaline/platform/paths.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

// As reported (see access_list): SYSTEM and Administrators full control, nobody else.
constexpr std::wstring_view kFolderList = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr std::wstring_view kFileList = L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)";

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("tessaline-protected-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// This process's own user, in SDDL.
std::wstring own_user_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"(no token)";
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  std::wstring out = L"(no user)";
  if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// Owner and access list as the system reports them, in SDDL. Wine keeps no descriptor of its
// own: it reports one made from the file's Unix mode, with the process's user (an administrator
// there) as owner and no protection flag. So that user reads as Administrators, and the flag is
// left out; who is granted what is compared whole.
std::wstring access_list(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  wchar_t* text = nullptr;
  std::wstring out = L"(unconvertible)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  const std::wstring user = own_user_text();
  for (auto at = out.find(user); at != std::wstring::npos; at = out.find(user)) out.replace(at, user.size(), L"BA");
  if (const auto at = out.find(L"D:P"); at != std::wstring::npos) out.erase(at + 2, 1);
  return out;
}

// Everyone may read: what a folder or file made by another program may carry.
void give_everyone_read(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;0x1200a9;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
  ASSERT_NE(access_list(path).find(L"WD"), std::wstring::npos);
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(WindowsProtectedFiles, FoldersAndFilesAreMadeForSystemAndAdministratorsOnly) {
  TempFolder folder;
  const fs::path data = folder.root() / "ProgramData" / "Tessaline";
  ASSERT_TRUE(make_protected_dir(data));
  ASSERT_TRUE(make_protected_dir(data / "tunnels"));
  EXPECT_EQ(access_list(data), kFolderList);
  EXPECT_EQ(access_list(data / "tunnels"), kFolderList);

  const fs::path conf = data / "tunnels" / "home.conf";
  ASSERT_TRUE(write_protected_file(conf, "PrivateKey = secret\n"));
  EXPECT_EQ(access_list(conf), kFileList);
  ASSERT_TRUE(write_protected_file(conf, "again"));
  EXPECT_EQ(access_list(conf), kFileList);
  EXPECT_EQ(read_plain_file(conf).value(), "again");

  std::FILE* log = open_append_log(data / "tunneld.log");
  ASSERT_NE(log, nullptr);
  std::fputs("line\n", log);
  std::fclose(log);
  EXPECT_EQ(access_list(data / "tunneld.log"), kFileList);
}

// A folder or log that someone made before us, open to every user, is made ours again.
TEST(WindowsProtectedFiles, AFolderOrLogMadeBeforeIsReset) {
  TempFolder folder;
  const fs::path data = folder.root() / "Tessaline";
  ASSERT_TRUE(::CreateDirectoryW(data.c_str(), nullptr));
  give_everyone_read(data);
  std::ofstream(data / "awg-tunnel.log", std::ios::binary) << "planted\n";
  give_everyone_read(data / "awg-tunnel.log");

  ASSERT_TRUE(make_protected_dir(data));
  EXPECT_EQ(access_list(data), kFolderList);
  std::FILE* log = open_append_log(data / "awg-tunnel.log");
  ASSERT_NE(log, nullptr);
  std::fputs("ours\n", log);
  std::fclose(log);
  EXPECT_EQ(access_list(data / "awg-tunnel.log"), kFileList);
  EXPECT_EQ(read(data / "awg-tunnel.log"), "planted\nours\n");  // appended, never truncated

  // A file where the folder should be is refused.
  std::ofstream(folder.root() / "file") << "x";
  const auto refused = make_protected_dir(folder.root() / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), ERROR_DIRECTORY);
}

// A data folder whose owner is not one of ours was made by someone else: it is moved aside, not
// reset in place. Under Wine every entry is owned by the process's user, so this is the check.
TEST(WindowsDataTree, WhoOwnsAFolderDecidesWhetherItIsReused) {
  const std::wstring own = own_user_text();
  struct Case {
    std::wstring owner;
    bool reused;
  };
  const std::vector<Case> cases = {
      {L"SY", true}, {L"BA", true}, {own, true}, {L"S-1-5-21-1-2-3-1001", false}, {L"WD", false}, {L"BU", false},
  };
  auto own_sid = win::own_user_sid();
  ASSERT_FALSE(own_sid.empty());
  for (const auto& c : cases) {
    PSID owner = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(c.owner.c_str(), &owner)) << std::string(c.owner.begin(), c.owner.end());
    EXPECT_EQ(win::made_by_us(owner, own_sid.data()), c.reused) << std::string(c.owner.begin(), c.owner.end());
    ::LocalFree(owner);
  }
}

// The safe write hands a replaced file's own list to its successor.
TEST(WindowsProtectedFiles, TheSafeWriteKeepsTheAccessListOfWhatItReplaces) {
  TempFolder folder;
  const fs::path file = folder.root() / "value";
  ASSERT_TRUE(write_protected_file(file, "first"));
  ASSERT_EQ(access_list(file), kFileList);
  ASSERT_TRUE(write_file_atomically(file, "second"));
  EXPECT_EQ(read(file), "second");
  EXPECT_EQ(access_list(file), kFileList);
}

// A log or configuration with a second name is not a plain file: a write or read through it
// would reach a file chosen by whoever made that name.
TEST(WindowsProtectedFiles, OnlyPlainFilesAreOpened) {
  TempFolder folder;
  const fs::path target = folder.root() / "elsewhere";
  std::ofstream(target) << "not ours";
  const fs::path second = folder.root() / "tunneld.log";
  ASSERT_TRUE(::CreateHardLinkW(second.c_str(), target.c_str(), nullptr));
  EXPECT_EQ(open_append_log(second), nullptr);
  const auto read_second = read_plain_file(second);
  ASSERT_FALSE(read_second);
  EXPECT_EQ(read_second.error().value(), ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(read(target), "not ours");

  fs::create_directories(folder.root() / "dir");
  EXPECT_EQ(open_append_log(folder.root() / "dir"), nullptr);
  EXPECT_FALSE(read_plain_file(folder.root() / "dir"));
  const auto missing = read_plain_file(folder.root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ERROR_FILE_NOT_FOUND);
}

// What decides that a reparse point (a symbolic link or a junction) is never used as a file or
// folder of ours: Wine cannot make one, so the check is shown on the attributes the system gives.
TEST(WindowsProtectedFiles, AReparsePointIsNeitherAPlainFileNorAPlainFolder) {
  struct Case {
    DWORD attributes;
    DWORD links;
    bool plain_file;
    bool plain_folder;
  };
  const Case cases[] = {
      {FILE_ATTRIBUTE_NORMAL, 1, true, false},
      {FILE_ATTRIBUTE_ARCHIVE, 1, true, false},
      {FILE_ATTRIBUTE_NORMAL, 2, false, false},
      {FILE_ATTRIBUTE_REPARSE_POINT, 1, false, false},
      {FILE_ATTRIBUTE_DIRECTORY, 1, false, true},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 1, false, false},
  };
  for (const auto& c : cases) {
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = c.attributes;
    info.nNumberOfLinks = c.links;
    EXPECT_EQ(win::is_plain_file(info), c.plain_file) << c.attributes << " " << c.links;
    EXPECT_EQ(win::is_plain_folder(info), c.plain_folder) << c.attributes;
  }
}

// The descriptors every protected entry is given, as built: owner Administrators, SYSTEM and
// Administrators full control, protected from what the folder above would pass on.
TEST(WindowsProtectedFiles, TheDescriptorsBuiltGrantSystemAndAdministratorsOnly) {
  const std::pair<std::wstring_view, std::wstring_view> cases[] = {
      {win::kProtectedFolderSddl, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {win::kProtectedFileSddl, L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
  for (const auto& [sddl, expected] : cases) {
    const win::Descriptor descriptor(sddl);
    ASSERT_TRUE(descriptor.valid());
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor.get(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(std::wstring(text), expected);
    ::LocalFree(text);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }
}

// A link inside an installation that leads out of it resolves to its target. The script makes it
// as a Unix link (Wine shows those as plain files, as MinGW's canonical form does).
TEST(WindowsProtectedFiles, ResolvingFollowsLinksToWhereTheyLead) {
  const fs::path links = *executable_dir() / "fixtures" / "links";
  if (!fs::exists(links / "outside" / "tunnel.dll")) GTEST_SKIP() << "no link fixture at " << links.string();
  const auto through_link = resolve_links(links / "install" / "vendor" / "awg" / "tunnel.dll");
  const auto target = resolve_links(links / "outside" / "tunnel.dll");
  ASSERT_TRUE(through_link) << through_link.error().message();
  ASSERT_TRUE(target);
  EXPECT_EQ(*through_link, *target);
  EXPECT_EQ(through_link->filename(), "tunnel.dll");
  EXPECT_FALSE(through_link->native().starts_with(L"\\\\?\\"));
  // A plain path resolves to itself, letter case as stored.
  const auto plain = resolve_links(links / "OUTSIDE");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->filename(), "outside");
}

// Listing a folder gives every entry, whatever letters its name has.
TEST(WindowsProtectedFiles, ListingGivesEveryEntry) {
  TempFolder folder;
  std::ofstream(folder.root() / "a.conf") << "";
  const std::wstring odd = L"b\u00e9\u6771.conf";
  HANDLE made = ::CreateFileW((folder.root() / odd).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  ::CloseHandle(made);
  auto entries = list_folder(folder.root());
  ASSERT_TRUE(entries);
  std::vector<std::wstring> names;
  for (const auto& entry : *entries) {
    EXPECT_FALSE(entry.error);
    names.push_back(entry.path.filename().wstring());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a.conf", odd}));
  EXPECT_FALSE(list_folder(folder.root() / "missing"));
}

}  // namespace
}  // namespace tessaline::platform
