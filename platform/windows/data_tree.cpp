// The machine-wide folder made the service's at its start, every entry in it included: a reset
// of the folder alone never reaches what it already holds. The walk uses long path forms, so a
// planted tree deeper than a plain path reaches is taken all the same.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <expected>
#include <string>
#include <system_error>

#include "kept_names.hpp"
#include "security.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/protected_files.hpp"
#include "tessaline/platform/text_case.hpp"
#include "wide.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using win::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Deeper than anything of ours: a planted tree cannot run the walk out of stack.
constexpr int kMaxDepth = 32;
// FileDispositionInfoEx, which the headers declare only for later targets than ours.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// "\\?\C:\..." or "\\?\UNC\server\share\...": no length limit, no reinterpretation of names.
std::wstring long_form(const fs::path& path) {
  std::error_code ignored;
  std::wstring text = fs::absolute(path, ignored).lexically_normal().make_preferred().wstring();
  while (text.size() > 3 && text.ends_with(L'\\')) text.pop_back();
  if (text.starts_with(L"\\\\?\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

// The plain form, for texts.
std::string shown(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return win::from_wide(L"\\\\" + std::wstring(path.substr(8)));
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  return win::from_wide(path);
}

// Restore rights open it whatever its list says; a link is opened itself.
OwnedHandle open_entry(const std::wstring& path, DWORD access = READ_CONTROL | WRITE_DAC | WRITE_OWNER) {
  return OwnedHandle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The entry opened again with other rights, when it is still the file that was looked at, of the
// same kind and with one name or more as before: whoever still holds a handle on a folder from
// before may swap names, or give a file another one.
std::expected<OwnedHandle, DWORD> reopen(const std::wstring& path, DWORD access,
                                         const BY_HANDLE_FILE_INFORMATION& seen) {
  OwnedHandle entry = open_entry(path, access | FILE_READ_ATTRIBUTES);
  if (!entry.valid()) return std::unexpected(::GetLastError());
  BY_HANDLE_FILE_INFORMATION now{};
  if (!::GetFileInformationByHandle(entry.get(), &now)) return std::unexpected(::GetLastError());
  if (now.dwVolumeSerialNumber != seen.dwVolumeSerialNumber || now.nFileIndexHigh != seen.nFileIndexHigh ||
      now.nFileIndexLow != seen.nFileIndexLow || (now.nNumberOfLinks > 1) != (seen.nNumberOfLinks > 1) ||
      (now.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          (seen.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::unexpected(static_cast<DWORD>(ERROR_RETRY));
  }
  return entry;
}

DWORD set_attributes(HANDLE entry, DWORD attributes) {
  constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  attributes &= kSettable;
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) ? ERROR_SUCCESS : ::GetLastError();
}

DWORD mark_for_deletion(HANDLE entry, bool deleted) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(deleted)};
  return ::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) ? ERROR_SUCCESS
                                                                                                    : ::GetLastError();
}

// Removes the name of a file that has another name elsewhere, read-only or not; 0 or the system's
// error. Its attributes are that other name's too, so they are left as they are: the system is
// asked to ignore the read-only one. Where it cannot be asked, the attribute is cleared for the
// moment of the marking only, on the same handle.
DWORD remove_other_name(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& seen) {
  auto entry = reopen(path, DELETE | FILE_WRITE_ATTRIBUTES, seen);
  if (!entry) return entry.error();
  FILE_DISPOSITION_INFO_EX removal{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (::SetFileInformationByHandle(entry->get(), kDispositionInfoEx, &removal, sizeof removal)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(entry->get(), FileBasicInfo, &basic, sizeof basic)) return error;
  const DWORD attributes = basic.FileAttributes;
  // A system without the call refuses it as such; one that does not know the flag may instead
  // refuse the read-only name as if it had not been asked.
  const bool unsupported = error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                           error == ERROR_INVALID_FUNCTION ||
                           (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY));
  if (!unsupported) return error;
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return mark_for_deletion(entry->get(), true);
  if (const DWORD cleared = set_attributes(entry->get(), attributes & ~FILE_ATTRIBUTE_READONLY)) return cleared;
  const DWORD marked = mark_for_deletion(entry->get(), true);
  if (const DWORD restored = set_attributes(entry->get(), attributes); restored != ERROR_SUCCESS) {
    if (marked == ERROR_SUCCESS)
      (void)mark_for_deletion(entry->get(), false);  // the name stays rather than the file changed
    return restored;
  }
  return marked;
}

// A file of ours the service replaces or appends to: a read-only attribute would refuse that.
DWORD make_writable(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& seen) {
  auto entry = reopen(path, FILE_WRITE_ATTRIBUTES, seen);
  if (!entry) return entry.error();
  return set_attributes(entry->get(), seen.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
}

// Which tree is walked: ours, reset in place, or one someone else made, moved aside and locked.
enum class Tree { Ours, Aside };

// One walk: what it does, and what it had to leave as it was (it goes on past each).
struct Walk {
  Tree tree;
  std::span<const KeptName> kept;
  std::vector<LeftEntry> left;
  std::string root_failure;  // the reason the folder itself could not be taken

  void leave_text(const std::string& relative, std::string text, DWORD error) {
    if (relative.empty() && root_failure.empty()) root_failure = os_error_text(static_cast<int>(error));
    left.push_back({relative, std::move(text)});
  }
  void leave(const std::string& relative, const std::wstring& path, std::string_view what, DWORD error) {
    leave_text(relative, left_text(shown(path), what, os_error_text(static_cast<int>(error))), error);
  }
};

bool is_kind(const BY_HANDLE_FILE_INFORMATION& info, EntryKind kind) {
  return kind == EntryKind::Folder ? win::is_plain_folder(info) : win::is_plain_file(info);
}

std::string_view found_words(const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "a folder" : "a file";
}

void protect_tree(const std::wstring& path, const std::string& relative, int depth, Walk& walk);

// The entry under a new name beside it, and what it holds locked as far as it can be; 0 or the
// system's error of the move.
DWORD move_aside(const std::wstring& path) {
  const std::wstring aside = path + win::to_wide(moved_aside_ending());
  if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) return ::GetLastError();
  Walk locked{Tree::Aside, {}, {}, {}};
  protect_tree(aside, "", 0, locked);
  return ERROR_SUCCESS;
}

// The entries of a plain folder, each walked in turn.
void protect_entries(const std::wstring& path, const std::string& relative, int depth, Walk& walk) {
  WIN32_FIND_DATAW found{};
  HANDLE search =
      ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND)
      walk.leave(relative, path, "cannot be listed", error);
    return;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Names are the same in any case here: the kept ones are matched in lower case.
    const std::string lower = lower_case_text(win::from_wide(name));
    protect_tree(path + L"\\" + name, relative.empty() ? lower : relative + "/" + lower, depth + 1, walk);
  } while (::FindNextFileW(search, &found));
  if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES)
    walk.leave(relative, path, "cannot be listed", error);
  ::FindClose(search);
}

// The entry and, for a plain folder, everything below it.
void protect_tree(const std::wstring& path, const std::string& relative, int depth, Walk& walk) {
  OwnedHandle entry = open_entry(path);
  if (!entry.valid()) return walk.leave(relative, path, "cannot be opened", ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(entry.get(), &info))
    return walk.leave(relative, path, "cannot be opened", ::GetLastError());
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder && info.nNumberOfLinks > 1) {
    // A file with another name elsewhere shares its access list and attributes with that name: a
    // reset would change a file that is not ours. Our folder only loses the name planted in it.
    entry.reset();
    if (walk.tree != Tree::Ours) return;
    if (const DWORD error = remove_other_name(path, info); error != ERROR_SUCCESS) {
      walk.leave(relative, path, "has another name and cannot be removed", error);
    }
    return;
  }
  const DWORD reset = win::protect_open_entry(entry.get(), folder);
  if (reset != ERROR_SUCCESS) walk.leave(relative, path, "cannot be made the service's", reset);
  entry.reset();
  if (walk.tree == Tree::Ours) {
    const auto kind = kept_kind(walk.kept, relative);
    // Planted at a name the service uses, of the wrong kind: in the way of the service's own entry.
    if (kind && !is_kind(info, *kind)) {
      const DWORD error = move_aside(path);
      if (error == ERROR_SUCCESS) return;
      walk.leave_text(
          relative, not_moved_aside_text(shown(path), found_words(info), *kind, os_error_text(static_cast<int>(error))),
          error);
    } else if (kind == EntryKind::File && reset == ERROR_SUCCESS && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
      if (const DWORD error = make_writable(path, info); error != ERROR_SUCCESS) {
        walk.leave(relative, path, "is read-only and cannot be made writable", error);
      }
    }
  }
  if (!win::is_plain_folder(info)) return;
  // Nothing of ours lies this deep: what a planted tree holds below is left as it is rather than
  // making the whole folder unusable.
  if (depth >= kMaxDepth) return;
  protect_entries(path, relative, depth, walk);
}

enum class Found { Missing, Ours, Someone, Thing };

struct Seen {
  Found found;
  std::string_view words;  // what stands there, for a thing that is no folder
};

std::expected<Seen, DWORD> who_made(const std::wstring& dir) {
  OwnedHandle folder = open_entry(dir);
  if (!folder.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Seen{Found::Missing, {}};
    return std::unexpected(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return std::unexpected(::GetLastError());
  // A file, or a reparse point, where the folder should be is nobody's folder of ours.
  if (!win::is_plain_folder(info)) return Seen{Found::Thing, found_words(info)};
  const auto ours = win::made_by_us(folder.get());
  if (!ours) return std::unexpected(ours.error());
  return Seen{*ours ? Found::Ours : Found::Someone, {}};
}

std::unexpected<Error> os_failure(DWORD error) { return fail(os_error_text(static_cast<int>(error))); }

Result<TakenTree> make_anew(const fs::path& dir) {
  if (auto made = make_protected_dir(dir); !made) return fail(error_code_text(made.error()));
  return TakenTree{};
}

}  // namespace

const LeftEntry* TakenTree::in_the_way(std::string_view relative) const {
  const std::string lower = lower_case_text(relative);
  for (const auto& entry : left) {
    if (lies_at_or_below(lower, entry.relative)) return &entry;
  }
  return nullptr;
}

Result<TakenTree> take_data_tree(const fs::path& dir, std::span<const KeptName> kept) {
  win::enable_ownership_rights();
  const std::wstring path = long_form(dir);
  const auto seen = who_made(path);
  if (!seen) return os_failure(seen.error());
  if (seen->found == Found::Missing) return make_anew(dir);
  if (seen->found == Found::Ours) {
    Walk walk{Tree::Ours, kept, {}, {}};
    protect_tree(path, "", 0, walk);
    if (!walk.root_failure.empty()) return fail(std::move(walk.root_failure));
    return TakenTree{std::move(walk.left)};
  }
  if (const DWORD error = move_aside(path); error != ERROR_SUCCESS) {
    const std::string reason = os_error_text(static_cast<int>(error));
    if (seen->found == Found::Someone) return fail("someone else made it, and it cannot be moved aside: " + reason);
    return fail(not_moved_aside_text("it", seen->words, EntryKind::Folder, reason));
  }
  return make_anew(dir);
}

}  // namespace tessaline::platform
