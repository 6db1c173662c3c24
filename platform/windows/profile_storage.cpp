// The parts of the storage primitives the tunnel service uses on Windows: synced new files.
#include "tessaline/platform/profile_storage.hpp"

#include <windows.h>

#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {

bool StorageIoError::not_found() const { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
bool StorageIoError::already_exists() const { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

StorageIoError storage_os_error(int error_number) {
  return StorageIoError{static_cast<std::uint32_t>(error_number), os_error_text(error_number)};
}

StorageResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  win::OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(storage_os_error(last_os_error()));
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      const int error = last_os_error();
      file.reset();
      ::DeleteFileW(path.c_str());
      return std::unexpected(storage_os_error(error));
    }
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) {
    const int error = last_os_error();
    file.reset();
    ::DeleteFileW(path.c_str());
    return std::unexpected(storage_os_error(error));
  }
  return {};
}

}  // namespace tessaline::platform
