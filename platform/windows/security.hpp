#pragma once
// Access lists of the machine-wide folder's entries, and what counts as a plain file there.

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform::win {

// Owner Administrators; SYSTEM and Administrators full control, nobody else, nothing inherited
// from above. Folders pass the same list on to what is made in them.
inline constexpr std::wstring_view kProtectedFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::wstring_view kProtectedFileSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// A security descriptor made from SDDL text, freed with it.
class Descriptor {
 public:
  explicit Descriptor(std::wstring_view sddl);
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  bool valid() const { return descriptor_ != nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Gives an open entry the protected owner and access list; 0 or the system's error code. The
// handle needs WRITE_DAC and WRITE_OWNER.
DWORD protect_open_entry(HANDLE entry, bool folder);

// The owner and access list of an open entry as SDDL text; none when they cannot be read.
std::optional<std::wstring> owner_and_access_text(HANDLE entry);

// A plain file: no folder, no reparse point, one name.
bool is_plain_file(const BY_HANDLE_FILE_INFORMATION& info);
// A plain folder: no reparse point.
bool is_plain_folder(const BY_HANDLE_FILE_INFORMATION& info);

// A folder owned so is one this program made (SYSTEM, Administrators, or this process's own
// user, which is SYSTEM for the service): it may be reset in place. Any other owner made it
// someone else, who may hold a handle to it that a reset would not take away.
bool made_by_us(PSID owner, PSID own_user);

// Whether an open entry's owner is one this program made it as (see above); the system's error
// when its owner cannot be read. The handle needs READ_CONTROL.
std::expected<bool, DWORD> made_by_us(HANDLE entry);

// The user of this process's token; empty when it cannot be read.
std::vector<BYTE> own_user_sid();

// Lets this process reset entries that others own (restore and take-ownership rights), where
// its token holds those rights; once per process.
void enable_ownership_rights();

}  // namespace tessaline::platform::win
