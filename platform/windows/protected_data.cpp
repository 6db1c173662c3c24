#include "tessaline/platform/protected_data.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <climits>
#include <cstdio>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::platform {
namespace {

// The system's message with the error as an HRESULT, as DPAPI reports most of its failures.
std::string dpapi_error_text(DWORD code) {
  char hresult[16];
  std::snprintf(hresult, sizeof hresult, "0x%08lX", static_cast<unsigned long>(HRESULT_FROM_WIN32(code)));
  return os_error_text(static_cast<int>(code)) + " [" + hresult + "]";
}

// DPAPI holds its own keys: a blob it cannot parse or verify is gone, one whose master key is
// not at hand (another user, a reset password) may open again.
ProtectedDataError::Kind unprotect_failure_kind(DWORD code) {
  switch (code) {
    case ERROR_INVALID_DATA:
    case ERROR_INVALID_PARAMETER:
    case static_cast<DWORD>(NTE_BAD_DATA):
    case static_cast<DWORD>(NTE_BAD_SIGNATURE):
    case static_cast<DWORD>(NTE_BAD_VER):
      return ProtectedDataError::Kind::NotAuthentic;
    case static_cast<DWORD>(NTE_BAD_KEY_STATE):
    case static_cast<DWORD>(NTE_BAD_KEY):
    case static_cast<DWORD>(NTE_NO_KEY):
      return ProtectedDataError::Kind::OtherKey;
    default:
      return ProtectedDataError::Kind::Io;
  }
}

// Copies the system's buffer into an owned one and releases it.
Bytes take_blob(DATA_BLOB& blob) {
  Bytes out(blob.pbData, blob.pbData + blob.cbData);
  if (blob.cbData > 0) ::SecureZeroMemory(blob.pbData, blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

DATA_BLOB input_blob(std::span<const std::uint8_t> bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

}  // namespace

std::optional<std::filesystem::path> protected_data_key_path() { return std::nullopt; }

// The key is the user's own DPAPI master key, never missing in a way a new one could orphan.
std::expected<Bytes, ProtectedDataError> protect_data(std::span<const std::uint8_t> plain, KeyCreation) {
  if (plain.size() > ULONG_MAX) return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::Io, "data too large"});
  DATA_BLOB in = input_blob(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::Io, dpapi_error_text(::GetLastError())});
  }
  return take_blob(out);
}

std::expected<Bytes, ProtectedDataError> unprotect_data(std::span<const std::uint8_t> blob) {
  if (blob.empty() || blob.size() > ULONG_MAX) {
    return std::unexpected(ProtectedDataError{ProtectedDataError::Kind::NotAuthentic, "not a protected blob of this user"});
  }
  DATA_BLOB in = input_blob(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(ProtectedDataError{unprotect_failure_kind(code), dpapi_error_text(code)});
  }
  return take_blob(out);
}

}  // namespace tessaline::platform
