/*
 * Turns SDDL text into security descriptors, applies the protected owner and access list to open
 * handles, and reads an entry's owner and list back as SDDL text. It also sorts file information
 * into plain files and plain folders. It decides whether the program made an entry by reading the
 * owner and comparing it with SYSTEM, Administrators and this process's token user from
 * own_user_sid. enable_ownership_rights adjusts the token at most once per process through a
 * static once_flag. Memory the system allocates for descriptors and text is released with
 * LocalFree.
 */
#include "security.hpp"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <mutex>


namespace tessaline::platform::win {

// The wstring copy gives the API a NUL-terminated string, which a string_view does not promise; if
// conversion fails, descriptor_ stays null and valid() reports false.
Descriptor::Descriptor(std::wstring_view sddl) {
  const std::wstring text(sddl);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    descriptor_ = nullptr;
  }
}

// Frees only a descriptor that conversion produced; the class cannot be copied, so each descriptor
// has one owner.
Descriptor::~Descriptor() {
  if (descriptor_) ::LocalFree(descriptor_);
}

DWORD protect_open_entry(HANDLE entry, bool folder) {
  const Descriptor descriptor(folder ? kProtectedFolderSddl : kProtectedFileSddl);
  // Returns the failed conversion's code before any other call can overwrite the thread's last
  // error.
  if (!descriptor.valid()) return ::GetLastError();
  // The descriptor carries the protection flag itself; set whole on the handle, nothing of the
  // folder above is merged in.
  if (!::SetKernelObjectSecurity(entry, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor.get())) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

std::optional<std::wstring> owner_and_access_text(HANDLE entry) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t* text = nullptr;
  std::optional<std::wstring> out;
  // If the text conversion fails, out stays empty and the caller gets none, even though the
  // descriptor itself was read.
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = std::wstring(text);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

bool is_plain_file(const BY_HANDLE_FILE_INFORMATION& info) {
  // A file with two or more hard links fails this test, as does a folder or any reparse point.
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1;
}

// Folders are not checked for link count; only the directory bit and the absence of a reparse
// point count.
bool is_plain_folder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

namespace {

// Builds the well-known SID in a stack buffer of the largest SID size; if it cannot be built, the
// result is false.
bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

}  // namespace

bool made_by_us(PSID owner, PSID own_user) {
  // An owner that is missing or malformed never counts as one this program made.
  if (owner == nullptr || !::IsValidSid(owner)) return false;
  if (is_well_known(owner, WinLocalSystemSid) || is_well_known(owner, WinBuiltinAdministratorsSid)) return true;
  // Otherwise the owner must equal this process's own token user exactly; a null or malformed
  // own_user gives false.
  return own_user != nullptr && ::IsValidSid(own_user) && ::EqualSid(owner, own_user);
}

std::expected<bool, DWORD> made_by_us(HANDLE entry) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(error);
  // If the token user cannot be read, only SYSTEM or Administrators as owner count as made by this
  // program.
  auto own_user = own_user_sid();
  const bool ours = made_by_us(owner, own_user.empty() ? nullptr : own_user.data());
  ::LocalFree(descriptor);
  return ours;
}

std::vector<BYTE> own_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::vector<BYTE> sid;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // Copies the SID out because it points into buffer, which is freed when the function returns.
    sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
  }
  ::CloseHandle(token);
  return sid;
}

void enable_ownership_rights() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    // Each right is enabled in its own call, so a right the token lacks does not stop the others.
    for (const wchar_t* name : {L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege", L"SeBackupPrivilege"}) {
      TOKEN_PRIVILEGES privileges{};
      privileges.PrivilegeCount = 1;
      privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        (void)::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);  // absent rights stay off
      }
    }
    ::CloseHandle(token);
  });
}

}  // namespace tessaline::platform::win
