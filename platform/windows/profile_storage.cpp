// The storage primitives on Windows: synced new files (the tunnel service's too), entry kinds read
// without following reparse points, private folders, and the probe run as the desktop's user.
#include "tessaline/platform/profile_storage.hpp"

#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "desktop_identity.hpp"
#include "security.hpp"
#include "tessaline/platform/os_error.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

StorageIoError last_storage_error() { return storage_os_error(last_os_error()); }

constexpr const char* kNoDesktop = "No interactive desktop for storage probe";
constexpr const char* kIdentityMismatch = "Desktop identity does not match the app";
constexpr DWORD kMostTokenUserBytes = 64 * 1024;
constexpr std::size_t kMostSidUnits = 256;

StorageIoError own_error(const char* text) { return StorageIoError{std::nullopt, text}; }

// The token's user SID in its text form.
StorageResult<std::wstring> token_user_sid(HANDLE token) {
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);  // the size it needs
  if (needed == 0 || needed > kMostTokenUserBytes) return std::unexpected(last_storage_error());
  std::vector<std::uint64_t> buffer((needed + 7) / 8, 0);  // aligned for TOKEN_USER
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &needed)) {
    return std::unexpected(last_storage_error());
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return std::unexpected(last_storage_error());
  }
  const std::size_t length = ::wcsnlen(text, kMostSidUnits);
  std::wstring out(text, length);
  ::LocalFree(text);
  if (length == kMostSidUnits) return std::unexpected(own_error("Invalid SID"));
  return out;
}

StorageResult<std::uint32_t> query_token_u32(HANDLE token, TOKEN_INFORMATION_CLASS information) {
  DWORD value = 0;
  DWORD size = 0;
  if (!::GetTokenInformation(token, information, &value, sizeof value, &size)) return std::unexpected(last_storage_error());
  return static_cast<std::uint32_t>(value);
}

// The token's user and session, and its elevation when asked (only the shell's matters).
StorageResult<win::TokenIdentity> identity_of(HANDLE token, bool with_elevation) {
  auto sid = token_user_sid(token);
  if (!sid) return std::unexpected(sid.error());
  auto session = query_token_u32(token, TokenSessionId);
  if (!session) return std::unexpected(session.error());
  win::TokenIdentity identity{std::move(*sid), *session, false};
  if (with_elevation) {
    auto elevation = query_token_u32(token, TokenElevation);
    if (!elevation) return std::unexpected(elevation.error());
    identity.elevated = *elevation != 0;
  }
  return identity;
}

// The desktop shell's token (the signed-in user's ordinary identity), for impersonation; only
// when it is this program's user in this session, unelevated.
StorageResult<win::OwnedHandle> desktop_shell_token(HANDLE own_token) {
  HWND shell = ::GetShellWindow();
  if (shell == nullptr) return std::unexpected(own_error(kNoDesktop));
  DWORD process_id = 0;
  if (::GetWindowThreadProcessId(shell, &process_id) == 0 || process_id == 0) return std::unexpected(last_storage_error());
  win::OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process.valid()) return std::unexpected(last_storage_error());
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
    return std::unexpected(last_storage_error());
  }
  win::OwnedHandle primary(token);
  auto own = identity_of(own_token, false);
  if (!own) return std::unexpected(own.error());
  auto theirs = identity_of(primary.get(), true);
  if (!theirs) return std::unexpected(theirs.error());
  if (!win::shell_stands_for_user(*own, *theirs)) {
    return std::unexpected(StorageIoError{std::nullopt, kIdentityMismatch});
  }
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(primary.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                          TokenImpersonation, &duplicate)) {
    return std::unexpected(last_storage_error());
  }
  return win::OwnedHandle(duplicate);
}

// Runs `body` impersonating `token` on this thread; never goes on under the borrowed identity.
StorageResult<void> run_impersonating(HANDLE token, const std::function<StorageResult<void>()>& body) {
  if (!::ImpersonateLoggedOnUser(token)) return std::unexpected(last_storage_error());
  auto result = body();
  if (!::RevertToSelf()) std::abort();
  return result;
}

}  // namespace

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

StorageResult<EntryKind> own_entry_kind(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_storage_error());
  // A junction or a symbolic link is a reparse point: never an ordinary folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return EntryKind::other;
}

StorageResult<void> make_private_dir(const std::filesystem::path& path) {
  // Owned by the user; SYSTEM and the user only, nothing inherited; a medium integrity label
  // with no-write-up, passed on to what is made inside.
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return std::unexpected(last_storage_error());
  const win::OwnedHandle own_token(own);
  const auto sid = token_user_sid(own_token.get());
  if (!sid) return std::unexpected(sid.error());
  const std::wstring sddl = L"O:" + *sid + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + *sid + L")S:(ML;OICI;NW;;;ME)";
  const win::Descriptor descriptor(sddl);
  if (!descriptor.valid()) return std::unexpected(last_storage_error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (!::CreateDirectoryW(path.c_str(), &attributes)) return std::unexpected(last_storage_error());
  return {};
}

StorageResult<void> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return std::unexpected(last_storage_error());
  return {};
}

// The folders are made with the user as their owner and in the access list: nothing to hand over.
StorageResult<void> hand_profile_to_desktop_user(const std::filesystem::path&) { return {}; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// The program runs elevated; the probe runs as the user's ordinary (linked, unelevated) identity,
// or the desktop shell's where the linked token cannot be used to act as the user.
StorageResult<void> run_as_desktop_user(const std::function<StorageResult<void>()>& body) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return std::unexpected(last_storage_error());
  const win::OwnedHandle own_token(own);
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  win::OwnedHandle candidate;
  if (::GetTokenInformation(own_token.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    candidate = win::OwnedHandle(linked.LinkedToken);
  } else {
    const DWORD error = ::GetLastError();
    // No split token (User Account Control off): the program is the user already.
    if (error == ERROR_NO_SUCH_LOGON_SESSION) return body();
    if (error != ERROR_BAD_IMPERSONATION_LEVEL) return std::unexpected(storage_os_error(static_cast<int>(error)));
    auto shell = desktop_shell_token(own_token.get());
    if (!shell) return std::unexpected(shell.error());
    candidate = std::move(*shell);
  }

  TOKEN_TYPE type{};
  if (!::GetTokenInformation(candidate.get(), TokenType, &type, sizeof type, &size)) {
    return std::unexpected(last_storage_error());
  }
  if (type == TokenImpersonation) {
    SECURITY_IMPERSONATION_LEVEL level{};
    if (!::GetTokenInformation(candidate.get(), TokenImpersonationLevel, &level, sizeof level, &size)) {
      return std::unexpected(last_storage_error());
    }
    if (level == SecurityAnonymous || level == SecurityIdentification) {
      // Without a shell window (Wine has none) the linked token is tried as it is: where the
      // system cannot act with it, the probe's first file call fails and says so.
      auto shell = desktop_shell_token(own_token.get());
      if (shell) {
        candidate = std::move(*shell);
      } else if (shell.error().message != kNoDesktop) {
        return std::unexpected(shell.error());
      }
    }
  }
  auto result = run_impersonating(candidate.get(), body);
  if (result || result.error().code != ERROR_BAD_IMPERSONATION_LEVEL) return result;
  auto shell = desktop_shell_token(own_token.get());
  if (!shell) return std::unexpected(shell.error());
  return run_impersonating(shell->get(), body);
}

}  // namespace tessaline::platform
