#include "tessaline/platform/log_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "security.hpp"
#include "wide.hpp"

namespace tessaline::platform {

std::FILE* open_append_log(const std::filesystem::path& path) {
  // Append-only access puts every write at the end; the share flags leave the file to others.
  // A reparse point is opened as itself and refused, so no write goes through a planted link; the
  // file, new or found, gets the protected list (restore rights open one that another user made).
  win::enable_ownership_rights();
  const win::Descriptor descriptor(win::kProtectedFileSddl);
  if (!descriptor.valid()) return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  win::OwnedHandle handle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
  if (!handle.valid()) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info) || !win::is_plain_file(info)) return nullptr;
  if (win::protect_open_entry(handle.get(), false) != ERROR_SUCCESS) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return nullptr;
  handle.release();
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) ::_close(fd);
  return file;
}

}  // namespace tessaline::platform
