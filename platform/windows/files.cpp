// The one safe write on Windows: a randomly named temporary beside the target, flushed, then
// MoveFileExW with replace and write-through. Folders and files made here take the access rules
// of the folder they are made in (the user's own profile folders are private to that user); a
// replaced file with its own protected list hands that list on.
#include "tessaline/platform/files.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <array>
#include <memory>

#include "atomic_write.hpp"
#include "tessaline/common/hex.hpp"
#include "tessaline/platform/secure_random.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

using win::OwnedHandle;

// A minute in FILETIME units (100 ns).
constexpr ULONGLONG kStaleAfter = 60ULL * 10'000'000ULL;
constexpr int kNameAttempts = 16;

std::unexpected<std::error_code> os_failure(DWORD error) {
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}
std::unexpected<std::error_code> last_failure() { return os_failure(::GetLastError()); }

std::wstring random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  fill_random(bytes);
  return win::to_wide(to_hex(bytes));
}

ULONGLONG as_number(FILETIME time) { return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// Temporaries of this target that a crash left behind; fresh ones may belong to a writer at work.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::wstring prefix = path.filename().wstring() + win::to_wide(kTemporaryInfix);
  const std::wstring pattern = (folder_of(path) / (prefix + L"*")).wstring();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const ULONGLONG now = as_number(now_time);
  do {
    // The pattern also matches short 8.3 names: only the long name counts.
    const std::wstring_view name = found.cFileName;
    if (!name.starts_with(prefix)) continue;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const ULONGLONG written = as_number(found.ftLastWriteTime);
    if (written > now || now - written < kStaleAfter) continue;
    ::DeleteFileW((folder_of(path) / std::wstring(name)).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using OwnedDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The target's access list when it is its own: protected, or made of its own entries only. A
// list inherited from the folder the successor gets from the same folder anyway.
OwnedDescriptor own_access_list(const std::filesystem::path& path) {
  OwnedHandle target(::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
  if (!target.valid()) return nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetSecurityInfo(target.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return nullptr;
  }
  OwnedDescriptor owned(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || dacl == nullptr) return nullptr;
  if (control & SE_DACL_PROTECTED) return owned;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || (ace->AceFlags & INHERITED_ACE)) return nullptr;
  }
  return owned;
}

}  // namespace

bool entry_exists(const std::filesystem::path& path) {
  // Opening for attributes only follows links, as the header asks; folders need the backup flag.
  OwnedHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return entry.valid();
}

FileResult<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || entry_exists(dir)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path()); !parent) return parent;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return {};
    return os_failure(error);
  }
  return {};
}

FileResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, WriteMode mode) {
  const OwnedDescriptor kept = mode == WriteMode::Replace ? own_access_list(path) : nullptr;
  return win::write_atomically(path, bytes, mode, kept.get());
}

FileResult<void> win::write_atomically(const std::filesystem::path& path, std::string_view bytes, WriteMode mode,
                                       PSECURITY_DESCRIPTOR descriptor) {
  remove_stale_temporaries(path);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  std::filesystem::path temp;
  OwnedHandle file;
  for (int attempt = 0; attempt < kNameAttempts && !file.valid(); ++attempt) {
    temp = path;
    temp += win::to_wide(kTemporaryInfix) + random_suffix();
    file = OwnedHandle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, descriptor ? &attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return last_failure();
  }
  if (!file.valid()) return os_failure(ERROR_FILE_EXISTS);

  DWORD error = ERROR_SUCCESS;
  if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) error = ::GetLastError();
  file.reset();
  if (error == ERROR_SUCCESS) {
    // Without the replace flag the move fails when the target exists, which leaves it alone.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (mode == WriteMode::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(temp.c_str(), path.c_str(), flags)) error = ::GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(temp.c_str());
    return os_failure(error);
  }
  return {};
}

FileResult<std::string> read_file(const std::filesystem::path& path) {
  OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_failure();
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return last_failure();
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

void zero_fill_file(const std::filesystem::path& path) {
  // A link is not followed: only the entry itself would be overwritten, and that is no file.
  OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return;
  }
  ULONGLONG left = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const std::array<char, 4096> zeros{};
  while (left > 0) {
    const auto chunk = static_cast<DWORD>(std::min<ULONGLONG>(left, zeros.size()));
    DWORD written = 0;
    if (!::WriteFile(file.get(), zeros.data(), chunk, &written, nullptr) || written == 0) break;
    left -= written;
  }
  ::FlushFileBuffers(file.get());
}

FileResult<void> delete_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return last_failure();
  return {};
}

FileResult<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  // Opening follows every link; the handle then names the file the system reached.
  OwnedHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry.valid()) return last_failure();
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetFinalPathNameByHandleW(entry.get(), name.data(), static_cast<DWORD>(name.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0) return last_failure();
    if (got < name.size()) {
      name.resize(got);
      break;
    }
    name.resize(got);  // too small: `got` is the size needed
  }
  if (name.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + name.substr(8));
  if (name.starts_with(L"\\\\?\\")) return std::filesystem::path(name.substr(4));
  return std::filesystem::path(name);
}

FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) {
  std::vector<FolderEntry> out;
  WIN32_FIND_DATAW found{};
  HANDLE search =
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_failure();
  bool have_entry = true;
  bool failed_before = false;
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (have_entry && name != L"." && name != L"..") out.push_back({dir / std::wstring(name), {}});
    if (::FindNextFileW(search, &found)) {
      have_entry = true;
      failed_before = false;
      continue;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_NO_MORE_FILES) break;
    // Reported once; a second failure in a row means the system cannot move past it.
    if (failed_before) break;
    out.push_back({dir, std::error_code(static_cast<int>(error), std::system_category())});
    have_entry = false;
    failed_before = true;
  }
  ::FindClose(search);
  return out;
}

std::vector<std::filesystem::path> files_with_suffix(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  const std::wstring wide_suffix = win::to_wide(suffix);
  WIN32_FIND_DATAW found{};
  HANDLE search =
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring_view name = found.cFileName;
    if (!name.ends_with(wide_suffix) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    out.push_back(dir / std::wstring(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return out;
}

}  // namespace tessaline::platform
