// The machine-wide folder's entries on Windows: created with the protected access list, reset to
// it when they exist, opened without following reparse points.
#include "tessaline/platform/protected_files.hpp"

#include <windows.h>

#include <array>
#include <system_error>

#include "atomic_write.hpp"
#include "security.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using win::OwnedHandle;

// Wraps a Win32 error number as a std::error_code in the system category, the same form that
// create_directories reports below.
std::unexpected<std::error_code> os_failure(DWORD error) {
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}
// Must run straight after the failing call, before anything else can overwrite the thread's last
// error.
std::unexpected<std::error_code> last_failure() { return os_failure(::GetLastError()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An existing folder, made ours again. Restore rights open it whatever its list says.
FileResult<void> reset_folder(const std::filesystem::path& dir) {
  // Enables the ownership rights first, so the open below can ask for READ_CONTROL, WRITE_DAC and
  // WRITE_OWNER even when the folder's present list would deny them.
  win::enable_ownership_rights();
  // Backup semantics are what let CreateFileW open a folder at all. Opening the reparse point
  // itself means a junction or link is checked as it stands, not its target.
  OwnedHandle folder(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return last_failure();
  // A file at the path fails with ERROR_DIRECTORY, and an entry that is_plain_folder rejects fails
  // with ERROR_CANT_ACCESS_FILE; both happen before any rights are changed.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return os_failure(ERROR_DIRECTORY);
  if (!win::is_plain_folder(info)) return os_failure(ERROR_CANT_ACCESS_FILE);
  if (const DWORD error = win::protect_open_entry(folder.get(), true); error != ERROR_SUCCESS) return os_failure(error);
  return {};
}

}  // namespace

FileResult<void> make_protected_dir(const std::filesystem::path& dir) {
  // A path with no parent, or a root that is its own parent, skips this step; create_directories
  // also succeeds when the parents already exist.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  const win::Descriptor descriptor(win::kProtectedFolderSddl);
  if (!descriptor.valid()) return last_failure();
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  // A new folder gets the protected list as it is created. An existing one is reset through its
  // handle, so both paths end with the same list.
  if (::CreateDirectoryW(dir.c_str(), &attributes)) return {};
  if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS) return os_failure(error);
  return reset_folder(dir);
}

FileResult<void> write_protected_file(const std::filesystem::path& path, std::string_view bytes) {
  const win::Descriptor descriptor(win::kProtectedFileSddl);
  if (!descriptor.valid()) return last_failure();
  return win::write_atomically(path, bytes, WriteMode::Replace, descriptor.get());
}

FileResult<std::string> read_plain_file(const std::filesystem::path& path) {
  // The reparse point is opened rather than followed, and is_plain_file must accept the entry
  // before anything is read.
  OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_failure();
  if (!win::is_plain_file(info)) return os_failure(ERROR_CANT_ACCESS_FILE);
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return last_failure();
    // Reads in 8192-byte blocks until ReadFile returns zero bytes, which marks the end of the
    // file.
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

}  // namespace tessaline::platform
