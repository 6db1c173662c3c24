// Files of the machine-wide folder as found on Windows: attributes, links and the owner and access
// list, read without following a reparse point.
#include "tessaline/platform/found_file.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <system_error>

#include "kept_names.hpp"
#include "security.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using win::OwnedHandle;

std::unexpected<std::error_code> os_failure(DWORD error) {
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}
std::unexpected<std::error_code> last_failure() { return os_failure(::GetLastError()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owned by SYSTEM, Administrators or this process's user, and granting nothing to anyone else:
// as the service's own files are, whatever flags the system reports with the list.
bool owned_and_closed_as_ours(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  auto own_user = win::own_user_sid();
  PSID own = own_user.empty() ? nullptr : own_user.data();
  // No list at all grants everyone everything.
  bool ours = dacl != nullptr && win::made_by_us(owner, own);
  for (DWORD at = 0; ours && at < dacl->AceCount; ++at) {
    void* entry = nullptr;
    if (!::GetAce(dacl, at, &entry)) {
      ours = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    ours = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           win::made_by_us(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, own);
  }
  ::LocalFree(descriptor);
  return ours;
}

std::string foreign_text(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  if (info.nNumberOfLinks > 1) return "a file with another name";
  if (!owned_and_closed_as_ours(file)) return "not owned by the service or open to others";
  return {};
}

}  // namespace

FileResult<std::optional<FoundFile>> find_file(const std::filesystem::path& path) {
  win::enable_ownership_rights();
  OwnedHandle file(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    // Closed even to the service's rights: not a file the service wrote.
    if (error == ERROR_ACCESS_DENIED) return FoundFile{{}, "closed to the service"};
    return os_failure(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_failure();
  const FileIdentity identity{info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return FoundFile{identity, foreign_text(file.get(), info)};
}

FileResult<FileStart> read_plain_file_start(const std::filesystem::path& path, std::size_t limit) {
  OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_failure();
  if (!win::is_plain_file(info)) return os_failure(ERROR_CANT_ACCESS_FILE);
  FileStart start;
  start.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < start.bytes.size()) {
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(start.bytes.size() - got, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(file.get(), start.bytes.data() + got, wanted, &n, nullptr)) return last_failure();
    if (n == 0) break;
    got += n;
  }
  start.more = got > limit;
  start.bytes.resize(std::min(got, limit));
  return start;
}

FileResult<std::filesystem::path> move_aside_beside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += win::to_wide(moved_aside_ending());
  // Moves the name itself: a reparse point is renamed, not what it leads to.
  if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) return last_failure();
  return aside;
}

}  // namespace tessaline::platform
