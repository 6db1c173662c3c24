#include "tessaline/platform/log_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "security.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Append-only access puts every write at the end; the share flags leave the file to others. A
// reparse point is opened as itself and refused, and so is a file with another name, so no write
// goes through a planted link. Extra rights are asked beside appending.
win::OwnedHandle open_plain_log(const std::filesystem::path& path, DWORD extra_rights) {
  const win::Descriptor descriptor(win::kProtectedFileSddl);
  if (!descriptor.valid()) return {};
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  win::OwnedHandle handle(
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | extra_rights, kShareAll, &attributes, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info) || !win::is_plain_file(info)) return {};
  return handle;
}

std::FILE* as_stream(win::OwnedHandle handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return nullptr;
  handle.release();
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) ::_close(fd);
  return file;
}

}  // namespace

std::FILE* open_append_log(const std::filesystem::path& path) {
  // The file, new or found, gets the protected list (restore rights open one that another user made).
  win::enable_ownership_rights();
  win::OwnedHandle handle = open_plain_log(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  if (!handle.valid()) return nullptr;
  if (win::protect_open_entry(handle.get(), false) != ERROR_SUCCESS) return nullptr;
  return as_stream(std::move(handle));
}

std::FILE* open_append_log_in_own_folder(const std::filesystem::path& folder, std::string_view name) {
  // Held open, without delete sharing, while the file is opened in it: nobody can put another
  // folder, or a link, at its name meanwhile. A link or reparse point is the entry itself.
  const win::OwnedHandle dir(::CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir.valid()) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info) || !win::is_plain_folder(info)) return nullptr;
  const auto ours = win::made_by_us(dir.get());
  if (!ours || !*ours) return nullptr;
  win::OwnedHandle handle = open_plain_log(folder / win::to_wide(name), 0);
  if (!handle.valid()) return nullptr;
  return as_stream(std::move(handle));
}

}  // namespace tessaline::platform
