// The machine-wide folder made the service's at its start, every entry in it included: a reset
// of the folder alone never reaches what it already holds.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "security.hpp"
#include "tessaline/common/hex.hpp"
#include "tessaline/platform/protected_files.hpp"
#include "tessaline/platform/secure_random.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using win::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Deeper than anything of ours: a planted tree cannot run the walk out of stack.
constexpr int kMaxDepth = 32;

std::unexpected<std::error_code> os_failure(DWORD error) {
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

// Restore rights open it whatever its list says; a link is opened itself.
OwnedHandle open_entry(const fs::path& path) {
  return OwnedHandle(::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Which tree is walked: ours, reset in place, or one someone else made, moved aside and locked.
enum class Tree { Ours, Aside };

// The entry and, for a plain folder, everything below it; the walk goes on past a failure and
// gives the first one.
DWORD protect_tree(const fs::path& path, int depth, Tree tree) {
  OwnedHandle entry = open_entry(path);
  if (!entry.valid()) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(entry.get(), &info)) return ::GetLastError();
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder && info.nNumberOfLinks > 1) {
    // A file with another name elsewhere shares its access list with that name: a reset would
    // change a file that is not ours. Our folder only loses the name planted in it.
    entry.reset();
    if (tree == Tree::Aside) return ERROR_SUCCESS;
    return ::DeleteFileW(path.c_str()) ? ERROR_SUCCESS : ::GetLastError();
  }
  DWORD first_error = win::protect_open_entry(entry.get(), folder);
  if (!win::is_plain_folder(info)) return first_error;
  if (depth >= kMaxDepth) return first_error == ERROR_SUCCESS ? ERROR_CANT_ACCESS_FILE : first_error;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return first_error != ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND ? first_error : error;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD error = protect_tree(path / name, depth + 1, tree);
    if (first_error == ERROR_SUCCESS) first_error = error;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return first_error;
}

enum class Found { Missing, Ours, Someone };

FileResult<Found> who_made(const fs::path& dir) {
  OwnedHandle folder = open_entry(dir);
  if (!folder.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Found::Missing;
    return os_failure(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return os_failure(::GetLastError());
  // A file, or a reparse point, where the folder should be is nobody's folder of ours.
  if (!win::is_plain_folder(info)) return Found::Someone;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return os_failure(error);
  auto own_user = win::own_user_sid();
  const bool ours = win::made_by_us(owner, own_user.empty() ? nullptr : own_user.data());
  ::LocalFree(descriptor);
  return ours ? Found::Ours : Found::Someone;
}

// A name beside the folder that nobody can have made first.
fs::path aside_name(const fs::path& dir) {
  std::array<std::uint8_t, 8> bits{};
  fill_random(bits);
  return dir.parent_path() / (dir.filename().wstring() + L".moved-" + win::to_wide(to_hex(bits)));
}

}  // namespace

FileResult<void> take_data_tree(const fs::path& dir) {
  win::enable_ownership_rights();
  auto found = who_made(dir);
  if (!found) return std::unexpected(found.error());
  if (*found == Found::Missing) return make_protected_dir(dir);
  if (*found == Found::Someone) {
    const fs::path aside = aside_name(dir);
    if (!::MoveFileExW(dir.c_str(), aside.c_str(), 0)) return os_failure(::GetLastError());
    (void)protect_tree(aside, 0, Tree::Aside);  // what it holds stays locked, as far as it can be
    return make_protected_dir(dir);
  }
  if (const DWORD error = protect_tree(dir, 0, Tree::Ours); error != ERROR_SUCCESS) return os_failure(error);
  return {};
}

}  // namespace tessaline::platform
